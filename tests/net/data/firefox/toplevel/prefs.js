user_pref("network.proxy.http", "toplevel.example.net");
user_pref("network.proxy.type", 1);
