#pragma once

#include "net/FD.h"
#include "net/QOXDescriptor.h"

// One descriptor standing for a changing set of handles that its owner fills (the DNS
// resolver's sockets). It remembers what it registered so that exactly that is taken away.
class QOXMultiSet : public QOXDescriptor {
public:
    QOXMultiSet();
    explicit QOXMultiSet(QOXDescriptorHandler* handler);

    void clear();
    FD& readSet() { return read_; }
    FD& writeSet() { return write_; }
    FD& excptSet() { return excpt_; }

    // Registers the sets as they are now (read and write interest).
    int reactor_register();
    int reactor_unregister();

    bool valid() override { return true; }
    bool isSet(FD* ready, unsigned int bits) override;
    bool isHandle(int h) override;
    int maxHandle() override;
    int addDescriptor(QOXDescriptorSet* registrar, unsigned int bits) override;
    int delDescriptor(QOXDescriptorSet* registrar, unsigned int bits) override;
    void dump(const char* text) override;

private:
    void watchAll(QOXDescriptorSet* registrar, FD& handles, unsigned int bit);
    void unwatchAll(QOXDescriptorSet* registrar, FD& handles, unsigned int bit);

    FD read_, write_, excpt_;
    FD readRegistered_, writeRegistered_, excptRegistered_;
};
