#pragma once

#include "net/QOXDescriptor.h"

#include <set>

// One descriptor standing for a changing set of handles that its owner fills (the DNS
// resolver's sockets). It remembers what it registered so that exactly that is taken away.
// Handles of any number are held: the registrar watches them all.
class QOXMultiSet : public QOXDescriptor {
public:
    using Handles = std::set<int>;

    QOXMultiSet();
    explicit QOXMultiSet(QOXDescriptorHandler* handler);

    void clear();
    Handles& readSet() { return read_; }
    Handles& writeSet() { return write_; }
    Handles& excptSet() { return excpt_; }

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
    void watchAll(QOXDescriptorSet* registrar, const Handles& handles, unsigned int bit);
    void unwatchAll(QOXDescriptorSet* registrar, const Handles& handles, unsigned int bit);

    Handles read_, write_, excpt_;
    Handles readRegistered_, writeRegistered_, excptRegistered_;
};
