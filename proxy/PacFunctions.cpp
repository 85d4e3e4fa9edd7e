/*
 * Implements the native functions that a PAC script calls through Duktape. Each one builds a Call,
 * through which it reads its arguments from the engine's stack and pushes its one result; refuse()
 * ends a call with unusable arguments and does not return. The script's budget is checked when a
 * Call is built and again before a host name is resolved. The date and time functions turn the
 * engine's now() into calendar fields, in local time or UTC, and compare these with bounds made
 * from the arguments.
 */
#include "proxy/PacFunctions.h"

#include "net/InetAddr.h"
#include "net/NetUtil.h"
#include "proxy/PacScriptEngine.h"
#include "thread/DateTime.h"
#include "thread/TimerUtil.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <duktape.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const char* const CLASSNAME = "PacMan";

// The order matters here and in WEEKDAYS: getMonth() and getWeekday() make their number from the
// position, and Sunday at 0 agrees with tm_wday.
const char* const MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const WEEKDAYS[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

std::string truth(bool value)
{
    return value ? "true" : "false";
}

// The arguments of one native call and its answer.
class Call {
public:
    // The argument count is taken before anything is pushed; later the stack top would also count
    // the function's own values.
    Call(duk_context* ctx, const char* name) : ctx_(ctx), name_(name), count_(duk_get_top(ctx))
    {
        // Sits in the constructor so that a script looping over native functions meets the check
        // at each call.
        PacScriptEngine::of(ctx_).stopIfOverBudget(ctx_);
    }

    int count() const { return count_; }
    bool isString(int i) const { return duk_is_string(ctx_, i) != 0; }
    std::string string(int i) const
    {
        // The length is asked for so that a string with zero bytes inside is taken whole. A value
        // that is not a string gives an empty one.
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx_, i, &length);
        return text != nullptr ? std::string(text, length) : std::string();
    }
    // A number with an integer value in the range of an int.
    bool isInt(int i) const
    {
        if (!duk_is_number(ctx_, i))
            return false;
        const double value = duk_get_number(ctx_, i);
        // NaN fails the first comparison, as it equals nothing, and infinity fails the range, so
        // integer() can cast without overflow once this holds. 1.0 passes, 1.5 does not.
        return std::trunc(value) == value && value >= INT32_MIN && value <= INT32_MAX;
    }
    int integer(int i) const { return static_cast<int>(duk_get_number(ctx_, i)); }
    // What typeof says.
    std::string typeName(int i) const
    {
        switch (duk_get_type(ctx_, i)) {
        case DUK_TYPE_UNDEFINED:
            return "undefined";
        case DUK_TYPE_BOOLEAN:
            return "boolean";
        case DUK_TYPE_NUMBER:
            return "number";
        case DUK_TYPE_STRING:
            return "string";
        case DUK_TYPE_LIGHTFUNC:
            return "function";
        case DUK_TYPE_OBJECT:
            return duk_is_function(ctx_, i) ? "function" : "object";
        // null ends up here, as its typeof is "object" too.
        default:
            return "object";
        }
    }
    // The index is -1 when a call has no arguments, which Duktape would read as the top of the
    // stack; hence the test.
    bool isGmt(int i) const { return i >= 0 && PacFunctions::isGmt(ctx_, i); }
    PacScriptEngine& engine() const { return PacScriptEngine::of(ctx_); }
    duk_context* context() const { return ctx_; }

    // The arguments as the call logs show them.
    std::string shown(int count) const
    {
        std::string text;
        for (int i = 0; i < count; ++i) {
            // duk_safe_to_string() converts in place, so it is given a copy and the argument keeps
            // its type.
            duk_dup(ctx_, i);
            text += (i > 0 ? ", " : "") + std::string(duk_safe_to_string(ctx_, -1));
            duk_pop(ctx_);
        }
        return text;
    }

    // Does not return, so the code after a failed check may rely on the condition that was tested.
    [[noreturn]] void refuse(const std::string& complaint) const
    {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, name_, complaint);
        engine().fail(ctx_, complaint.c_str());
    }

    duk_ret_t answer(bool value) const
    {
        // Duktape takes the result from the top of the stack; the returned 1 tells it that there
        // is one.
        duk_push_boolean(ctx_, value);
        return 1;
    }
    // The answer, logged as name(arguments) returning value.
    duk_ret_t answerLogged(bool value, int level, const std::string& arguments) const
    {
        VDC_TRACE(TGroup::TUNNEL, level, name_, std::string(name_) + "(" + arguments + ") returning " + truth(value));
        return answer(value);
    }
    duk_ret_t answer(const std::string& value) const
    {
        duk_push_lstring(ctx_, value.data(), value.size());
        return 1;
    }
    duk_ret_t answer(int value) const
    {
        duk_push_int(ctx_, value);
        return 1;
    }
    duk_ret_t answerArgument(int i) const
    {
        duk_dup(ctx_, i);
        return 1;
    }

private:
    duk_context* ctx_;
    const char* name_;
    int count_;
};

// The first `needed` arguments as strings; refuses fewer or other types.
void requireStrings(const Call& call, int needed, const std::string& tooFew, const std::string& notString)
{
    // The count comes first, or a missing argument would be reported as one of the wrong type.
    // Arguments beyond the needed ones are not looked at.
    if (call.count() < needed)
        call.refuse(tooFew);
    for (int i = 0; i < needed; ++i) {
        if (!call.isString(i))
            call.refuse(notString);
    }
}

void requireStringWithType(const Call& call, const std::string& none, const std::string& notString)
{
    if (call.count() < 1)
        call.refuse(none);
    // The complaint ends with the typeof name: for the argument 5 it reads "got number".
    if (!call.isString(0))
        call.refuse(notString + call.typeName(0));
}

// One look-up can block for many seconds: none is started once the budget is used up.
InetAddr resolved(const Call& call, const std::string& host)
{
    call.engine().stopIfOverBudget(call.context());
    return InetAddr(0, host.c_str());
}

// Calendar fields of a moment in local time or UTC, to the second: ranges compare to the second.
DateTime calendar(const TimeValue& moment, bool utc)
{
    DateTime fields = utc ? DateTime(0, 0, 0, 0, 0, 0, 0, 0) : TimerUtil::convert(moment);
    if (utc) {
        const time_t seconds = moment.sec();
        struct tm broken {};
        // tm counts months from 0 and years from 1900, DateTime months from 1 and years in full.
        // normalised() takes the same offsets off again, so the two must change together.
        if (gmtime_r(&seconds, &broken) != nullptr)
            fields = DateTime(broken.tm_mday, broken.tm_mon + 1, broken.tm_year + 1900, broken.tm_hour, broken.tm_min,
                              broken.tm_sec, 0, broken.tm_wday);
    }
    // A fraction left in place would put 23:59:59.5 after an end bound of 23:59:59.
    fields.microsec(0);
    return fields;
}

// Out-of-range fields rolled over into the next larger unit, as the calendar does.
DateTime normalised(const DateTime& fields, bool utc)
{
    // Local fields go through TimerUtil, since timegm() below reads its fields as UTC.
    if (!utc)
        return calendar(TimerUtil::convert(fields), false);
    struct tm broken {};
    broken.tm_sec = static_cast<int>(fields.second());
    broken.tm_min = static_cast<int>(fields.minute());
    broken.tm_hour = static_cast<int>(fields.hour());
    broken.tm_mday = static_cast<int>(fields.day());
    broken.tm_mon = static_cast<int>(fields.month() - 1);
    broken.tm_year = static_cast<int>(fields.year() - 1900);
    // timegm() does the rolling over: hour 24 becomes hour 0 of the next day. Converting back also
    // fills in the weekday that belongs to the date.
    return calendar(TimeValue(static_cast<long>(timegm(&broken)), 0), true);
}

// Both ends belong to the range. `now` must come from calendar() with the same `utc`, since only
// the bounds are normalised here and the fields are then compared as they stand.
bool within(const DateTime& start, const DateTime& now, const DateTime& end, bool utc)
{
    return normalised(start, utc) <= now && now <= normalised(end, utc);
}

// A trailing "GMT" selects UTC and is no longer counted.
struct TimeBase {
    // utc is declared before count and is therefore set first, as count depends on it. For
    // timeRange(8, 17, "GMT") the call has 3 arguments, index 2 is the "GMT", and count becomes 2.
    explicit TimeBase(const Call& call) : utc(call.isGmt(call.count() - 1)), count(call.count() - (utc ? 1 : 0)) {}
    DateTime now(const Call& call) const { return calendar(call.engine().now(), utc); }
    bool utc;
    int count;
};

duk_ret_t isPlainHostName(duk_context* ctx)
{
    const Call call(ctx, "isPlainHostName");
    requireStrings(call, 1, "Must have arguments!!", "Expected string argument!!");
    const std::string host = call.string(0);
    return call.answerLogged(host.find('.') == std::string::npos, TLevel::DEBUG, host);
}

duk_ret_t dnsDomainIs(duk_context* ctx)
{
    const Call call(ctx, "dnsDomainIs");
    requireStrings(call, 2, "Must have 2 string arguments!!", "Expected 2 string arguments!!");
    const std::string host = call.string(0);
    const std::string domain = call.string(1);
    const bool result =
        domain.size() <= host.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
    return call.answerLogged(result, TLevel::DEBUG, host + ", " + domain);
}

duk_ret_t localHostOrDomainIs(duk_context* ctx)
{
    const Call call(ctx, "localHostOrDomainIs");
    requireStrings(call, 2, "Must have 2 string arguments!!", "Expected 2 string arguments!!");
    const std::string host = call.string(0);
    const std::string hostdom = call.string(1);
    const bool result =
        host == hostdom || (host.find('.') == std::string::npos && host == hostdom.substr(0, hostdom.find('.')));
    return call.answerLogged(result, TLevel::DEBUG, host + ", " + hostdom);
}

duk_ret_t isResolvable(duk_context* ctx)
{
    const Call call(ctx, "isResolvable");
    requireStringWithType(call, "No arguments to isResolvable", "Expected string argument to isResolvable, got ");
    const std::string host = call.string(0);
    // A numeric address is answered without a look-up; for a name, an address of 0 counts as
    // unresolved.
    const bool result = NetUtil::isNumericIpAddress(host.c_str()) || resolved(call, host).haddr() != 0;
    return call.answerLogged(result, TLevel::DEBUG, host);
}

duk_ret_t isInNet(duk_context* ctx)
{
    const Call call(ctx, "isInNet");
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "isInNet", "isInNet executing");
    if (call.count() < 3)
        call.refuse("Too few arguments to isInNet( " + n2s(call.count()) + ")");
    for (int i = 0; i < 3; ++i) {
        if (!call.isString(i))
            call.refuse("Expected string arguments to isInNet, got " + call.typeName(i));
    }
    // Each of the three arguments goes through resolved(), with its own budget check before it.
    const unsigned int host = resolved(call, call.string(0)).haddr();
    const unsigned int pattern = resolved(call, call.string(1)).haddr();
    const unsigned int mask = resolved(call, call.string(2)).haddr();
    return call.answerLogged((host & mask) == pattern, TLevel::INFO, call.shown(3));
}

duk_ret_t dnsResolve(duk_context* ctx)
{
    const Call call(ctx, "dnsResolve");
    requireStringWithType(call, "No arguments to dnsResolve", "Expected string argument to dnsResolve, got ");
    const std::string host = call.string(0);
    // The script gets its own text back here, with no look-up.
    if (NetUtil::isNumericIpAddress(host.c_str()))
        return call.answerArgument(0);
    return call.answer(resolved(call, host).get_host_addr());
}

duk_ret_t myIpAddress(duk_context* ctx)
{
    const Call call(ctx, "myIpAddress");
    const std::string address = NetUtil::getLocalAddress().get_host_addr();
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "myIpAddress", "myIpAddress returning " + address);
    return call.answer(address);
}

duk_ret_t dnsDomainLevels(duk_context* ctx)
{
    const Call call(ctx, "dnsDomainLevels");
    requireStrings(call, 1, "Must have arguments!!", "Expected string argument!!");
    const std::string host = call.string(0);
    // Answered apart, since back() below needs at least one character.
    if (host.empty())
        return call.answer(-1);
    const int dots = static_cast<int>(std::count(host.begin(), host.end(), '.'));
    return call.answer(host.back() == '.' ? dots - 1 : dots);
}

duk_ret_t shExpMatch(duk_context* ctx)
{
    const Call call(ctx, "shExpMatch");
    if (call.count() < 2)
        call.refuse("Expected 2 arguments to shExpMatch, got " + n2s(call.count()));
    for (int i = 0; i < 2; ++i) {
        if (!call.isString(i))
            call.refuse("Expected string argument to shExpMatch, got " + call.typeName(i));
    }
    const std::string text = call.string(0);
    const std::string pattern = call.string(1);
    const PacScriptEngine& engine = call.engine();
    // The script passes the text first and the pattern second; wildcmp() takes them the other way
    // round.
    const bool result = PacFunctions::wildcmp(pattern.c_str(), text.c_str(), [&engine] { return engine.overBudget(); });
    // wildcmp() also gives false when the budget stopped it, so this check must come before that
    // answer can reach the script.
    engine.stopIfOverBudget(ctx);
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "shExpMatch",
              "Evaluating shExpMatch(" + text + ", " + pattern + "): " + truth(result));
    return call.answer(result);
}

duk_ret_t timeRange(duk_context* ctx)
{
    const Call call(ctx, "timeRange");
    if (call.count() == 0)
        call.refuse("Need at least one argument to timeRange, got " + n2s(call.count()));
    const TimeBase base(call);
    std::vector<int> values;
    // Stops at six, the length of the longest form; the "GMT" is not among the values.
    for (int i = 0; i < std::min(base.count, 6); ++i) {
        if (!call.isInt(i))
            call.refuse("Expected int arguments to timeRange, got " + call.typeName(i));
        values.push_back(call.integer(i));
    }
    const DateTime now = base.now(call);
    // A bound on the day of `now`. An hour of 24 is allowed, as within() rolls it over to the next
    // midnight.
    auto at = [&now](int hour, int minute, long second) {
        return DateTime(now.day(), now.month(), now.year(), hour, minute, second, 0, 0);
    };
    bool result = false;
    switch (base.count) {
    case 1:
        result = now.hour() == values[0];
        break;
    // Both hours count in full: 8 and 17 hold from 8:00:00 to 17:59:59.
    case 2:
        result = values[0] <= now.hour() && now.hour() <= values[1];
        break;
    // Giving both bounds the current second takes the seconds out of the comparison: 8, 0, 17, 30
    // holds from 8:00:00 to 17:30:59.
    case 4:
        result = within(at(values[0], values[1], now.second()), now, at(values[2], values[3], now.second()), base.utc);
        break;
    case 6:
        result = within(at(values[0], values[1], values[2]), now, at(values[3], values[4], values[5]), base.utc);
        break;
    // Counts of 0 (a lone "GMT"), 3, 5 and more than 6 fit no form and are answered with true
    // after a warning.
    default:
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "timeRange", "Bad #arguments to timeRange: " + n2s(base.count));
        return call.answer(true);
    }
    return call.answerLogged(result, TLevel::INFO, call.shown(base.count));
}

duk_ret_t weekdayRange(duk_context* ctx)
{
    const Call call(ctx, "weekdayRange");
    if (call.count() == 0)
        call.refuse("Need at least one argument to weekdayRange, got " + n2s(call.count()));
    // Runs before the "GMT" is taken off, so it covers two days and the "GMT" behind them.
    for (int i = 0; i < std::min(call.count(), 3); ++i) {
        if (!call.isString(i))
            call.refuse("Expected string argument to weekdayRange, got " + call.typeName(i));
    }
    const TimeBase base(call);
    // Only a "GMT" was given, so there is no day to compare.
    if (base.count == 0)
        return call.answer(false);
    const long today = base.now(call).weekday();
    const int first = PacFunctions::getWeekday(call.string(0).c_str());
    // An unknown name is -1, which equals no weekday, so the answer is then false.
    if (base.count == 1)
        return call.answerLogged(today == first, TLevel::INFO, call.string(0));
    const int second = PacFunctions::getWeekday(call.string(1).c_str());
    const bool result = std::min(first, second) <= today && today <= std::max(first, second);
    return call.answerLogged(result, TLevel::INFO, call.shown(2));
}

duk_ret_t dateOfOneArgument(const Call& call, const DateTime& now)
{
    // Size tells a day from a year: 31 is still a day, 32 already a year.
    if (call.isInt(0) && call.integer(0) <= 31)
        return call.answerLogged(now.day() == call.integer(0), TLevel::INFO, "(day) " + call.shown(1));
    if (call.isInt(0))
        return call.answerLogged(now.year() == call.integer(0), TLevel::INFO, "(year) " + call.shown(1));
    if (call.isString(0)) {
        const std::string month = call.string(0);
        return call.answerLogged(now.month() == PacFunctions::getMonth(month.c_str()), TLevel::INFO,
                                 "(month) " + month);
    }
    // Neither an integer nor a string, such as 1.5 or null: no match, but no refusal either.
    return call.answer(false);
}

// Sets the field a dateRange argument names: a day (up to 31), a year, or a month name.
void setDateField(const Call& call, int i, DateTime& bound)
{
    // Fields that no argument names keep the caller's defaults, and an argument of another type
    // changes nothing.
    if (call.isInt(i) && call.integer(i) <= 31)
        bound.day(call.integer(i));
    else if (call.isInt(i))
        bound.year(call.integer(i));
    else if (call.isString(i))
        bound.month(PacFunctions::getMonth(call.string(i).c_str()));
}

duk_ret_t dateRange(duk_context* ctx)
{
    const Call call(ctx, "dateRange");
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "dateRange", "dateRange executing!!");
    if (call.count() == 0)
        call.refuse("Need at least one argument to dateRange, got " + n2s(call.count()));
    const TimeBase base(call);
    const DateTime now = base.now(call);
    if (base.count == 1)
        return dateOfOneArgument(call, now);
    // The defaults span the whole current year, so that a field left out widens the range: "JAN",
    // "MAR" runs from 1 January 0:00:00 to 31 March 23:59:59.
    DateTime start(1, 1, now.year(), 0, 0, 0, 0, 0);
    DateTime end(31, 12, now.year(), 23, 59, 59, 0, 0);
    // The first half of the arguments sets the start, the rest the end: of 1, "JUN", 15, "AUG" the
    // first two give 1 June and the last two 15 August.
    for (int i = 0; i < base.count; ++i)
        setDateField(call, i, i < base.count / 2 ? start : end);
    // Two days: days of this month.
    if (base.count == 2 && call.isInt(0) && call.integer(0) <= 31) {
        // With the defaults left in place, 5 and 20 would run from 5 January to 20 December.
        start.month(now.month());
        end.month(now.month());
    }
    return call.answer(within(start, now, end, base.utc));
}

// The comparison is case-sensitive; a null name matches nothing and ends at -1.
int indexIn(const char* const* names, int size, const char* name)
{
    for (int i = 0; i < size; ++i) {
        if (name != nullptr && std::strcmp(names[i], name) == 0)
            return i;
    }
    return -1;
}

// DUK_VARARGS passes on just the arguments the script gave, which the checks on count() rely on;
// with a fixed number Duktape would fill up with undefined or drop the surplus. The empty last
// entry ends the list.
const duk_function_list_entry FUNCTIONS[] = {
    {"isPlainHostName", isPlainHostName, DUK_VARARGS},
    {"dnsDomainIs", dnsDomainIs, DUK_VARARGS},
    {"localHostOrDomainIs", localHostOrDomainIs, DUK_VARARGS},
    {"isResolvable", isResolvable, DUK_VARARGS},
    {"isInNet", isInNet, DUK_VARARGS},
    {"dnsResolve", dnsResolve, DUK_VARARGS},
    {"myIpAddress", myIpAddress, 0},
    {"dnsDomainLevels", dnsDomainLevels, DUK_VARARGS},
    {"shExpMatch", shExpMatch, DUK_VARARGS},
    {"dateRange", dateRange, DUK_VARARGS},
    {"timeRange", timeRange, DUK_VARARGS},
    {"weekdayRange", weekdayRange, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

const duk_function_list_entry* PacFunctions::table()
{
    return FUNCTIONS;
}

int PacFunctions::getMonth(const char* name)
{
    const int index = indexIn(MONTHS, 12, name);
    // An unknown name must not be shifted, or it would become 0 instead of -1.
    return index < 0 ? -1 : index + 1;
}

int PacFunctions::getWeekday(const char* name)
{
    return indexIn(WEEKDAYS, 7, name);
}

bool PacFunctions::isGmt(duk_hthread* ctx, int index)
{
    // The type is tested first, since duk_get_string() gives null for other types and a
    // std::string must not be built from null.
    if (!duk_is_string(ctx, index))
        return false;
    const std::string text = duk_get_string(ctx, index);
    return text == "GMT" || text == "gmt";
}

bool PacFunctions::wildcmp(const char* pattern, const char* text, const std::function<bool()>& stop)
{
    // Before the first "*" each character must match in place, so a mismatch is final. Afterwards
    // either the text is used up or the pattern stands at a "*"; the loop below therefore sets
    // afterStar and retry in its first step, before a mismatch can need them.
    while (*text != '\0' && *pattern != '*') {
        if (*pattern != *text && *pattern != '?')
            return false;
        ++pattern;
        ++text;
    }
    const char* afterStar = nullptr;
    const char* retry = nullptr;
    for (unsigned long steps = 1; *text != '\0'; ++steps) {
        // Asked only once in 65536 steps to keep the loop cheap; a shorter match never calls
        // stop().
        if (stop && steps % 65536 == 0 && stop())
            return false;
        if (*pattern == '*') {
            // A "*" at the end of the pattern takes all the remaining text.
            if (*++pattern == '\0')
                return true;
            afterStar = pattern;
            retry = text + 1;
        } else if (*pattern == *text || *pattern == '?') {
            ++pattern;
            ++text;
        } else {
            // The most recent "*" takes one more character.
            pattern = afterStar;
            // For "*ab" against "aab", "a" matches but "b" then meets the second "a"; the pattern
            // goes back to "ab", the text to index 1, and both match to the end. Earlier stars
            // need no retry, as the latest one can take whatever they would. A pattern that ended
            // before the text also comes here.
            text = retry++;
        }
    }
    // The text is used up, so only stars, which may stand for nothing, can be left over in a
    // match.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

void PacFunctions::error(const std::string& message, int line, const std::string& file, const std::string& sourceLine)
{
    // The engine tells no error column, so there is no token to show.
    VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "error",
              "JS Error: " + message + " in line " + n2s(line) + " of " + file + ": " + "\n" + sourceLine);
}
