user_pref("network.proxy.autoconfig_url", "http://wpad.example.net/proxy.pac");
user_pref("network.proxy.type", 2);
