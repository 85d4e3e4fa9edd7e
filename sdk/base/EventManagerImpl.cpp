/*
 * Passes engine events on to listeners and, if the configuration asks for it, to an external
 * command. notify() is the way in: it serves the listeners first, keeping a copy of the event
 * while there are none, and then runs the command twice, once with details and once with the
 * status word. The constructor reads the modes and the command once, so later configuration
 * changes have no effect here. Commands run one after another on the notifying thread, which waits
 * for each to end.
 */
#include "sdk/base/EventManagerImpl.h"

#include "sdk/base/Config.h"
#include "sdk/base/Event.h"
#include "sdk/base/EventListener.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Blanks separate the program and its own leading arguments; runs of blanks count as one.
std::vector<std::string> splitAtBlanks(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            // An empty word means the blank follows another blank or starts the text, so nothing
            // is added: "a  b" gives "a" and "b".
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to push it inside the loop.
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

std::string joinWithBlanks(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
    }
    return line;
}

bool hasCmdMode(const std::string& eventModes)
{
    std::vector<std::string> modes;
    StringUtil::split(eventModes, ",", &modes);
    // Entries are trimmed before the comparison, which is exact: "log, cmd" matches, "CMD" does
    // not.
    for (std::string& mode : modes) {
        StringUtil::trim(mode);
        if (mode == "cmd") {
            return true;
        }
    }
    return false;
}

// Waits for the child to end; its exit status means nothing to the engine.
void waitFor(pid_t child)
{
    int status = 0;
    // A signal may interrupt the wait with EINTR, and then it is repeated; any other failure ends
    // it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

EventManagerImpl::EventManagerImpl(Config* config) : config(config)
{
    std::string eventModes;
    if (config != nullptr) {
        eventModes = config->getEventModes();
        eventCommand = config->getEventCommand();
    }
    log("ctor", "Creating, eventModes = " + eventModes + ", eventCommand = " + eventCommand, TLevel::INFO);
    isCmdSupported = hasCmdMode(eventModes);
    log("ctor", std::string("Parsed, isCmdSupported = ") + (isCmdSupported ? "true" : "false"), TLevel::INFO);
}

EventManagerImpl::~EventManagerImpl()
{
    log("dtor", "Deleting", TLevel::INFO);
}

void EventManagerImpl::start()
{
    log("start", "Starting", TLevel::INFO);
}

void EventManagerImpl::stop()
{
    log("stop", "Stopping", TLevel::INFO);
    // Events nobody has received are dropped here, so a listener added after a stop does not see
    // them.
    keptEvents.clear();
}

void EventManagerImpl::addListener(EventListener* listener)
{
    listeners.add(listener);
    // Kept events are replayed in the order they came and stay in the list, so a second listener
    // added later gets them too, until stop() clears them.
    for (const auto& kept : keptEvents) {
        listener->onEvent(kept.get());
    }
}

void EventManagerImpl::removeListener(EventListener* listener)
{
    listeners.remove(listener);
}

void EventManagerImpl::notify(Event* event)
{
    log("notify", "Received event " + event->toString(), TLevel::INFO);
    notifyListeners(event);
    if (!isCmdSupported) {
        log("notify", "Command is not supported (by config)", TLevel::INFO);
        return;
    }
    if (eventCommand.empty()) {
        log("notify", "Have no command (by config)", TLevel::INFO);
        return;
    }
    runEventCommand(*event);
}

void EventManagerImpl::notifyListeners(Event* event)
{
    log("notifyListeners", "Notifying " + n2s(listeners.size()) + " listeners", TLevel::DEBUG);
    if (listeners.empty()) {
        // A copy is kept because the caller still owns the event and may delete it after notify()
        // returns.
        keptEvents.push_back(std::make_unique<Event>(event->state, event->subState, event->info));
        return;
    }
    listeners.forEach([event](EventListener* listener) { listener->onEvent(event); });
}

void EventManagerImpl::runEventCommand(const Event& event)
{
    // The details go as a single argument even if info contains blanks: subState 3 with info "no
    // route" gives "3-no route". The status word below is split instead, so each of its parts
    // becomes its own argument.
    execute({"statusDetails", std::to_string(event.subState) + "-" + event.info});
    std::vector<std::string> status = {"status"};
    for (const std::string& word : splitAtBlanks(Event::toStatusWord(event.state))) {
        status.push_back(word);
    }
    execute(status);
}

bool EventManagerImpl::execute(const std::vector<std::string>& eventArguments)
{
    std::vector<std::string> arguments = splitAtBlanks(eventCommand);
    // Must be determined before the event's arguments are added: with a command of blanks only,
    // "statusDetails" would otherwise be taken for the program.
    const bool hasProgram = !arguments.empty();
    arguments.insert(arguments.end(), eventArguments.begin(), eventArguments.end());
    const std::string commandLine = joinWithBlanks(arguments);
    log("notify", "Calling '" + commandLine + "'", TLevel::INFO);

    // argv points into the strings of arguments, so that vector must not change until the spawn is
    // done. No shell is involved, and quotes in the command have no special meaning.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    // posix_spawnp searches PATH and returns an error number, with 0 for success. hasProgram is
    // tested first, so nothing is spawned without a program.
    if (!hasProgram || posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        TraceFunctor<TraceWrapper>::log(name, "execute", "ERROR: Failed to execute command: " + commandLine);
        return false;
    }
    waitFor(child);
    return true;
}

void EventManagerImpl::log(const std::string& method, const std::string& text, int level) const
{
    if (TraceFunctor<TraceWrapper>::isOn(TGroup::TUNNEL, level)) {
        TraceFunctor<TraceWrapper>::log(TGroup::TUNNEL, level, name, method, text);
    }
}
