#pragma once

class QOXDescriptor;
class Reactor;

// Receives the readiness of its descriptors on the reactor thread.
class QOXDescriptorHandler {
public:
    explicit QOXDescriptorHandler(Reactor* reactor) : reactor_(reactor) {}
    virtual ~QOXDescriptorHandler() = default;
    QOXDescriptorHandler(const QOXDescriptorHandler&) = delete;
    QOXDescriptorHandler& operator=(const QOXDescriptorHandler&) = delete;

    virtual int handle_output(QOXDescriptor*) { return 0; }
    virtual int handle_input(QOXDescriptor*) { return 0; }
    virtual int handle_excpt(QOXDescriptor*) { return 0; }
    // Called after a dispatch walk for a descriptor unregistered during it.
    virtual int handle_close(QOXDescriptor* d, unsigned int mask) = 0;
    virtual int handle_error(QOXDescriptor* d, unsigned int mask) = 0;

    Reactor* reactor() const { return reactor_; }
    // Moving existing registrations is the caller's business.
    void change_reactor(Reactor* reactor) { reactor_ = reactor; }

private:
    Reactor* reactor_;
};
