user_pref("network.proxy.http", "plain.example.net");
user_pref("network.proxy.http_port", 8080);
user_pref("network.proxy.ssl", "secure.example.net");
user_pref("network.proxy.ssl_port", 8443);
user_pref("network.proxy.type", 1);
