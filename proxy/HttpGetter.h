#pragma once

// One HTTP GET of a PAC script, reporting to its HttpContentListener. Started once.
class HttpGetter {
public:
    virtual ~HttpGetter() = default;
    // False when the connection attempt could not start; the listener still hears of it, as a
    // connectionFailed from the reactor's next pass.
    virtual bool get() = 0;
};
