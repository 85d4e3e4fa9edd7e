// Mozilla User Preferences
user_pref("browser.startup.homepage", "about:blank");
user_pref("network.proxy.http", "proxy.example.net");
user_pref("network.proxy.http_port", 3128);
user_pref("network.proxy.ssl", "");
user_pref("network.proxy.type", 1);
