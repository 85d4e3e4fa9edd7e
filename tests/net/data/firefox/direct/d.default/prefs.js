user_pref("network.proxy.http", "ignored.example.net");
user_pref("network.proxy.http_port", 3128);
