/*
 * Runs JavaScript source in a Duktape heap and turns what comes out into an Outcome. start()
 * builds the heap on this class's own allocator and installs the native functions; evaluate() then
 * sets a deadline, runs the source in a protected call and lets outcomeOf judge the value or error
 * left on the stack. The deadline ties the parts together: the time-out check, the allocator and
 * the native functions all ask overBudget(), which is true only while an evaluation has a
 * deadline. The interrupted flag is static and atomic, so another thread can end an evaluation
 * without reaching the engine object.
 */
#include "proxy/PacScriptEngine.h"

#include "proxy/PacFunctions.h"
#include "util/TraceFunctor.h"

#include <duktape.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

const char* const CLASSNAME = "PacMan";

// Each block starts with its size, so that the heap's total is known; the header keeps the
// block's alignment.
const size_t HEADER = alignof(std::max_align_t);

// The size is kept in the HEADER bytes just before the address that Duktape holds.
size_t& sizeOf(void* block)
{
    return *reinterpret_cast<size_t*>(static_cast<char*>(block) - HEADER);
}

// The address realloc and free know the block by.
void* base(void* block)
{
    return static_cast<char*>(block) - HEADER;
}

// Only a programming error gets here: every entry into the heap is a protected call.
void fatal(void*, const char* message)
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "fatal", std::string("JavaScript engine failed: ") + message);
    // Duktape does not allow its fatal handler to return.
    std::abort();
}

// Called through duk_safe_call, so that running out of memory here becomes an error status in
// start() and not a fatal error.
duk_ret_t defineFunctions(duk_context* ctx, void*)
{
    duk_push_global_object(ctx);
    duk_put_function_list(ctx, -1, PacFunctions::table());
    duk_pop(ctx);
    return 0;
}

// Carries references only, so it is valid just as long as the arguments of evaluate().
struct Program {
    const std::string& source;
    const std::string& fileName;
};

duk_ret_t runProgram(duk_context* ctx, void* udata)
{
    const Program& program = *static_cast<const Program*>(udata);
    duk_push_lstring(ctx, program.fileName.data(), program.fileName.size());
    // Takes the file name off the stack and leaves the compiled function. Flag 0 compiles global
    // code, so the script's functions land on the global object and the call yields the completion
    // value.
    duk_compile_lstring_filename(ctx, 0, program.source.data(), program.source.size());
    duk_call(ctx, 0);
    return 1;
}

struct ErrorDetails {
    std::string message;
    int line = 0;
    std::string file = "<unknown>";
};

// A script may have replaced what these read with code of its own: read under the budget.
duk_ret_t readError(duk_context* ctx, void* udata)
{
    ErrorDetails& details = *static_cast<ErrorDetails*>(udata);
    // A script can throw any value. For throw "x" the message becomes x, while the line stays 0
    // and the file <unknown>.
    if (duk_is_error(ctx, -1)) {
        duk_get_prop_string(ctx, -1, "lineNumber");
        details.line = duk_get_int(ctx, -1);
        duk_pop(ctx);
        duk_get_prop_string(ctx, -1, "fileName");
        // The property may hold any type, and duk_get_string gives null for anything but a string.
        if (duk_is_string(ctx, -1))
            details.file = duk_get_string(ctx, -1);
        duk_pop(ctx);
    }
    details.message = duk_safe_to_string(ctx, -1);
    return 0;
}

std::string lineOf(const std::string& source, int line)
{
    size_t start = 0;
    for (int i = 1; i < line && start != std::string::npos; ++i) {
        start = source.find('\n', start);
        if (start != std::string::npos)
            ++start;
    }
    if (line < 1 || start == std::string::npos)
        return {};
    const size_t end = source.find_first_of("\r\n", start);
    return source.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

extern "C" int vdc_duk_exec_timeout_check(void* udata)
{
    // The udata is the engine that start() gave to the heap. The answer stays 1 for the rest of
    // the evaluation, so a script that catches the time-out error is stopped again at the next
    // check.
    return udata != nullptr && static_cast<const PacScriptEngine*>(udata)->overBudget() ? 1 : 0;
}

void PacScriptEngine::HeapDeleter::operator()(duk_hthread* heap) const
{
    duk_destroy_heap(heap);
}

void* PacScriptEngine::allocate(void* udata, size_t size)
{
    // A null block makes this a plain allocation, which keeps the limits and the count in one
    // place.
    return reallocate(udata, nullptr, size);
}

void* PacScriptEngine::reallocate(void* udata, void* block, size_t size)
{
    PacScriptEngine& engine = *static_cast<PacScriptEngine*>(udata);
    if (size == 0) {
        release(udata, block);
        return nullptr;
    }
    const size_t old = block != nullptr ? sizeOf(block) : 0;
    // The first test keeps HEAP_LIMIT - size from wrapping. With 60 MiB in use, a 10 MiB block may
    // grow to 14 MiB (50 is not above 50) but not to 15 MiB (50 is above 49).
    if (size > HEAP_LIMIT || engine.heapBytes_ - old > HEAP_LIMIT - size || engine.refusedAfterBudget(size))
        return nullptr;
    void* grown = std::realloc(block != nullptr ? base(block) : nullptr, HEADER + size);
    if (grown == nullptr)
        return nullptr;
    // Counted only after realloc succeeded; on failure the old block is still valid and still
    // counted.
    engine.heapBytes_ = engine.heapBytes_ - old + size;
    void* moved = static_cast<char*>(grown) + HEADER;
    sizeOf(moved) = size;
    return moved;
}

void PacScriptEngine::release(void* udata, void* block)
{
    if (block == nullptr)
        return;
    static_cast<PacScriptEngine*>(udata)->heapBytes_ -= sizeOf(block);
    std::free(base(block));
}

std::atomic<bool> PacScriptEngine::interrupted_{false};

void PacScriptEngine::interruptEvaluations()
{
    interrupted_ = true;
}

void PacScriptEngine::allowEvaluations()
{
    interrupted_ = false;
}

PacScriptEngine::PacScriptEngine(Clock clock) : clock_(std::move(clock)) {}

// heap_ is the last member and so is destroyed first, while heapBytes_, which each freed block
// updates, still exists.
PacScriptEngine::~PacScriptEngine() = default;

bool PacScriptEngine::start()
{
    // The old heap goes before the new one is made, otherwise both would count against the same
    // limit.
    heap_.reset();
    heap_.reset(duk_create_heap(allocate, reallocate, release, this, fatal));
    if (!heap_) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "initJs", "Failed creating javascript runtime!");
        return false;
    }
    if (duk_safe_call(heap_.get(), defineFunctions, nullptr, 0, 1) != DUK_EXEC_SUCCESS) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "initJs", "Can't define my support functions!?");
        // Without its native functions the heap is dropped, so that started() answers false.
        heap_.reset();
        return false;
    }
    duk_pop(heap_.get());
    return true;
}

PacScriptEngine::Result PacScriptEngine::evaluate(const std::string& source, const std::string& fileName)
{
    if (!heap_)
        return {Outcome::FAILED, {}};
    if (interrupted_)
        return {Outcome::STOPPED, {}};
    duk_context* ctx = heap_.get();
    // Left over from the evaluation before, it would make this one FAILED too.
    nativeFailed_ = false;
    deadline_ = std::chrono::steady_clock::now() + BUDGET;
    Program program{source, fileName};
    const duk_int_t status = duk_safe_call(ctx, runProgram, &program, 0, 1);
    // The deadline is still set here, because overBudget() needs it and reporting an error may run
    // code of the script.
    Result result = outcomeOf(ctx, status, overBudget(), source);
    deadline_.reset();
    // Takes off the one value duk_safe_call left, result or error; outcomeOf has copied the text
    // by then.
    duk_pop(ctx);
    return result;
}

PacScriptEngine::Result PacScriptEngine::outcomeOf(duk_hthread* ctx, int status, bool late, const std::string& source)
{
    // Whatever the script made of the stop (it may have caught it), it was cut short.
    if (interrupted_)
        return {Outcome::STOPPED, {}};
    // A native function has logged its own complaint.
    if (status != DUK_EXEC_SUCCESS && !nativeFailed_)
        reportError(ctx, source);
    // Also when the script caught the error and went on.
    if (status != DUK_EXEC_SUCCESS || nativeFailed_ || late)
        return {Outcome::FAILED, {}};
    if (!duk_is_string(ctx, -1))
        return {Outcome::NOT_STRING, {}};
    duk_size_t length = 0;
    const char* text = duk_get_lstring(ctx, -1, &length);
    return {Outcome::STRING, std::string(text, length)};
}

void PacScriptEngine::reportError(duk_hthread* ctx, const std::string& source)
{
    ErrorDetails details;
    // The protected call consumes its argument, so it gets a copy and the original stays for
    // evaluate() to pop. If reading fails half-way, details keeps what was read before.
    duk_dup(ctx, -1);
    duk_safe_call(ctx, readError, &details, 1, 1);
    duk_pop(ctx);
    PacFunctions::error(details.message, details.line, details.file, lineOf(source, details.line));
}

std::string PacScriptEngine::stringLiteral(const std::string& text)
{
    std::string literal = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a negative char would pass the test for control characters below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 end a line in a script as well.
        const bool lineSeparator = c == 0xe2 && text.compare(i + 1, 1, "\x80") == 0 &&
                                   (text.compare(i + 2, 1, "\xa8") == 0 || text.compare(i + 2, 1, "\xa9") == 0);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Six characters and the terminating zero fit.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            literal += escaped;
        } else if (lineSeparator) {
            literal += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            // With the loop's own step this passes all three bytes of the separator.
            i += 2;
        } else {
            literal += static_cast<char>(c);
        }
    }
    return literal + "\"";
}

std::string PacScriptEngine::findProxyCall(const std::string& url, const std::string& host)
{
    // The leading line break keeps a comment on the script's last line from swallowing the call.
    return "\r\nFindProxyForURL(" + stringLiteral(url) + ", " + stringLiteral(host) + ");\n";
}

PacScriptEngine& PacScriptEngine::of(duk_hthread* ctx)
{
    // The heap's allocator udata is the engine itself, as passed in start().
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return *static_cast<PacScriptEngine*>(functions.udata);
}

bool PacScriptEngine::overBudget() const
{
    // Without a deadline an interruption does not count here, which is why evaluate() tests the
    // flag itself before it starts.
    return deadline_ && (interrupted_ || std::chrono::steady_clock::now() > *deadline_);
}

// Built-in functions run without the time-out check; those that could run long grow a large
// block as they go. Small blocks stay available for the error that reports the stop.
bool PacScriptEngine::refusedAfterBudget(size_t size) const
{
    return size > LARGE_BLOCK && overBudget();
}

void PacScriptEngine::stopIfOverBudget(duk_hthread* ctx) const
{
    // Blamed on the script's position, as the engine's own stop is, not on this file.
    if (overBudget())
        (void)duk_error_raw(ctx, DUK_ERR_RANGE_ERROR, nullptr, 0, "execution timeout");
}

void PacScriptEngine::fail(duk_hthread* ctx, const char* why)
{
    // Set before the throw, which does not come back; outcomeOf then gives FAILED even if the
    // script caught the error and returned a string.
    nativeFailed_ = true;
    (void)duk_error(ctx, DUK_ERR_ERROR, "%s", why);
    std::abort(); // not reached: duk_error throws
}
