#pragma once

#include "util/QoxAssert.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

// The state of one state machine and the only way to change it: each allowed move is listed
// once, where the machine is declared, and every change writes "old -> new" at DEBUG in the
// owner's trace group and class column. A move the table does not allow is a programming error:
// it is refused with a SEVERE line (and stops a debug build), so the state never says something
// the machine cannot be in. States are an enum numbered from 0 below 32.
//
//   enum State { IDLE, OPEN, CLOSED };
//   static const char* stateName(State s);
//   StateMachine<State> state_{IDLE, stateName, {{IDLE, OPEN}, {OPEN, CLOSED}}, TGroup::TCP, CLASSNAME, &id_};
//   state_.moveTo(OPEN);
template <class State>
class StateMachine {
public:
    using Names = const char* (*)(State);
    using Move = std::pair<State, State>;

    // `id`, when given, points at the owner's id text, read at each change.
    StateMachine(State initial, Names names, std::initializer_list<Move> allowed, int group, const char* owner,
                 const std::string* id = nullptr)
        : state_(initial),
          names_(names),
          group_(group),
          owner_(owner),
          id_(id)
    {
        for (const Move& m : allowed)
            allowed_[index(m.first)] |= bit(m.second);
    }

    State get() const { return state_; }
    bool is(State s) const { return state_ == s; }
    const char* name() const { return names_(state_); }
    bool allows(State next) const { return (allowed_[index(state_)] & bit(next)) != 0; }

    // Answers whether the machine is now in `next`; staying in the current state is no move.
    bool moveTo(State next)
    {
        if (next == state_)
            return true;
        if (!allows(next)) {
            refuse(next);
            return false;
        }
        if (TraceFunctor<TraceWrapper>::isOn(group_, TLevel::DEBUG))
            TraceFunctor<TraceWrapper>::log(group_, TLevel::DEBUG, owner_, "setState", id(),
                                            std::string(names_(state_)) + " -> " + names_(next));
        state_ = next;
        return true;
    }

private:
    static unsigned index(State s)
    {
        QOX_ASSERT(static_cast<unsigned>(s) < 32);
        return static_cast<unsigned>(s);
    }
    static std::uint32_t bit(State s) { return std::uint32_t{1} << index(s); }

    std::string id() const { return id_ != nullptr ? *id_ : std::string(); }

    void refuse(State next) const
    {
        TraceFunctor<TraceWrapper>::log(TGroup::NONE, TLevel::SEVERE, owner_, "setState", id(),
                                        std::string("ERROR: Illegal state change ") + names_(state_) + " -> " +
                                            names_(next));
#ifndef NDEBUG
        qoxAssertFailed(__FILE__, __LINE__, "allowed state change");
#endif
    }

    State state_;
    Names names_;
    int group_;
    const char* owner_;
    const std::string* id_;
    std::uint32_t allowed_[32] = {};
};
