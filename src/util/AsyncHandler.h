#pragma once

class AsyncManager;
class Reactor;

// Something any thread (or a signal handler) can wake with an event number; onEvent then runs
// on the reactor thread. Handlers register in their constructor, before other threads notify.
class AsyncHandler {
public:
    // Null reactor: the process default; with neither the handler has no notifier.
    explicit AsyncHandler(Reactor* reactor);
    virtual ~AsyncHandler();
    AsyncHandler(const AsyncHandler&) = delete;
    AsyncHandler& operator=(const AsyncHandler&) = delete;

    virtual int onEvent(unsigned int event) = 0;

    void setReactor(Reactor* reactor);
    void setManager(AsyncManager* manager);
    void detatch() { setManager(nullptr); }
    // True when the wake-up datagram was sent.
    bool notify(unsigned int event);
    // Whether notify can reach this handler at all: false when its reactor's wake-up socket
    // could not be opened (no descriptor left, say); notifierError() then holds the errno.
    bool canNotify() const;
    int notifierError() const;

    unsigned int id() const { return id_; }
    void id(unsigned int id) { id_ = id; }
    AsyncManager* manager() const { return manager_; }

protected:
    // No notifier yet (the reactor's own handler binds itself on first use).
    AsyncHandler() = default;

private:
    AsyncManager* manager_ = nullptr;
    unsigned int id_ = 0;
};
