#pragma once

#include <string>

#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceWrapper.h"
#include "util/Tracer.h"

// The static trace front every class logs through. Without a default tracer every operation
// does nothing and the getters answer an empty text.
template <class Wrapper>
class TraceFunctor {
public:
    static Wrapper inst;

    static bool isOn(int group, int level)
    {
        Tracer* t = inst();
        return t != nullptr && t->isOn(group, level);
    }
    static void log(int group, int level, const std::string& cls, const std::string& method, const std::string& text)
    {
        if (Tracer* t = inst())
            t->log(group, level, cls, method, text);
    }
    static void log(int group, int level, const std::string& cls, const std::string& method, const std::string& id,
                    const std::string& text)
    {
        if (Tracer* t = inst())
            t->log(group, level, cls, method, id, text);
    }
    static void log(const std::string& cls, const std::string& method, const std::string& text)
    {
        if (Tracer* t = inst())
            t->log(cls, method, text);
    }
    static void log(const std::string& line)
    {
        if (Tracer* t = inst())
            t->log(line);
    }
    static void logErr(const std::string& cls, const std::string& method, const std::string& text)
    {
        if (Tracer* t = inst())
            t->logErr(cls, method, text);
    }
    static void logIdErr(const std::string& cls, const std::string& method, const std::string& id,
                         const std::string& text, int err)
    {
        if (Tracer* t = inst())
            t->logIdErr(cls, method, id, text, err);
    }
    static std::string getError()
    {
        Tracer* t = inst();
        return t != nullptr ? t->getError() : std::string();
    }
    static std::string getError(int code, bool resolver)
    {
        Tracer* t = inst();
        return t != nullptr ? t->getError(code, resolver) : std::string();
    }
    static void setLogLevel(const std::string& name)
    {
        if (Tracer* t = inst())
            t->setLogLevel(name);
    }
    static std::string getLogLevel()
    {
        Tracer* t = inst();
        return t != nullptr ? t->getLogLevel() : std::string();
    }
    static void setLogGroupsInclude(const std::string& list)
    {
        if (Tracer* t = inst())
            t->setLogGroupsInclude(list);
    }
    static std::string getLogGroupsInclude()
    {
        Tracer* t = inst();
        return t != nullptr ? t->getLogGroupsInclude() : std::string();
    }
    static void setLogGroupsExclude(const std::string& list)
    {
        if (Tracer* t = inst())
            t->setLogGroupsExclude(list);
    }
    static void setSilent(bool silent)
    {
        if (Tracer* t = inst())
            t->setSilent(silent);
    }
    static bool isSilent()
    {
        Tracer* t = inst();
        return t != nullptr && t->isSilent();
    }
    static void setLogCallback(LogCallback callback)
    {
        if (Tracer* t = inst())
            t->setLogCallback(callback);
    }
};

template <class Wrapper>
Wrapper TraceFunctor<Wrapper>::inst;

namespace qox {
// Installs the process-wide default tracer (null removes it); answers the previous one.
Tracer* set_default_logger(Tracer* tracer);
} // namespace qox

// The one way to write a trace line: the text (and an optional id before it) is only built when
// the group and level are on. CLASSNAME must name the calling class's column, as every class
// defines it.
//   VDC_TRACE(TGroup::TCP, TLevel::INFO, "send", "Congested");
//   VDC_TRACE(TGroup::TCP, TLevel::INFO, "send", id_, "Sent " + n2s(length) + " bytes");
#define VDC_TRACE(group, level, method, ...)                                                                           \
    do {                                                                                                               \
        if (TraceFunctor<TraceWrapper>::isOn((group), (level)))                                                        \
            TraceFunctor<TraceWrapper>::log((group), (level), CLASSNAME, (method), __VA_ARGS__);                       \
    } while (0)
