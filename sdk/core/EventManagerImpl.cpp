/*
 * Delivers status events to the registered listeners and then, if the configuration allows it,
 * runs an external command for each event. An event that finds no listener is copied into a
 * bounded store, which addListener() replays to each newcomer and stop() empties. The command runs
 * as a child process that is waited for, so notify() blocks its caller until the program has
 * ended.
 */
#include "sdk/core/EventManagerImpl.h"

#include "sdk/core/Config.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventListener.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; it hands the engine's environment on to the child.
extern char** environ;

const char* const EventManagerImpl::CLASSNAME = "EventManagerImpl";

namespace {

// Blanks separate the program and its own leading arguments; runs of blanks count as one.
std::vector<std::string> splitAtBlanks(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    // Quotes have no special meaning, so a blank inside a path also separates words.
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    // The last word has no blank after it and would be lost without this.
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

std::string joinWithBlanks(const std::vector<std::string>& words)
{
    // For traces only: the boundaries of arguments that contain blanks are lost in the joined
    // line.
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
    // The match is exact after trimming, so "log, cmd" turns the command on and "cmdline" does
    // not.
    for (std::string& mode : modes) {
        StringUtil::trim(mode);
        if (mode == "cmd") {
            return true;
        }
    }
    return false;
}

// Starts the program with an empty signal mask and every signal at its default action: the
// engine's threads block or ignore signals for their own reasons (the daemon blocks SIGINT,
// SIGTERM and SIGHUP for its waiter), and a program must not inherit that.
bool spawnWithPlainSignals(pid_t* child, char* const argv[])
{
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The action of these two signals cannot be changed, so they are left out of the set to be
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // These calls return 0 on success, and the chain stops at the first failure, so the program
    // never starts with half the attributes set. posix_spawnp searches PATH when the name has no
    // slash.
    bool spawned = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
                   posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                   posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
                   posix_spawnp(child, argv[0], nullptr, &attributes, argv, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// Waits for the child to end; its exit status means nothing to the engine.
void waitFor(pid_t child)
{
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other error ends it. Without
    // the wait an ended child would stay behind as a zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

EventManagerImpl::EventManagerImpl(Config* config)
{
    // Without a configuration both texts stay empty, so events go to listeners only.
    std::string eventModes;
    if (config != nullptr) {
        eventModes = config->getEventModes();
        eventCommand = config->getEventCommand();
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ctor",
              "Creating, eventModes = " + eventModes + ", eventCommand = " + eventCommand);
    isCmdSupported = hasCmdMode(eventModes);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "ctor",
              std::string("Parsed, isCmdSupported = ") + (isCmdSupported ? "true" : "false"));
}

EventManagerImpl::~EventManagerImpl()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "dtor", "Deleting");
}

void EventManagerImpl::start()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "start", "Starting");
}

// Only the kept events are let go. Listeners stay registered, and a later notify() still reaches
// them.
void EventManagerImpl::stop()
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "stop", "Stopping");
    reportDroppedEvents("stop");
    keptEvents.clear();
}

void EventManagerImpl::addListener(EventListener* listener)
{
    reportDroppedEvents("addListener");
    // Registered before the replay, so an event raised from inside onEvent() finds a listener.
    // Otherwise keep() would change the deque while the loop walks it.
    listeners.add(listener);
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
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notify", "Received event " + event->toString());
    // Listeners come first, so a slow command does not delay them.
    notifyListeners(event);
    if (!isCmdSupported) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notify", "Command is not supported (by config)");
        return;
    }
    if (eventCommand.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notify", "Have no command (by config)");
        return;
    }
    runEventCommand(*event);
}

void EventManagerImpl::notifyListeners(Event* event)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::DEBUG, "notifyListeners", "Notifying " + n2s(listeners.size()) + " listeners");
    if (listeners.empty()) {
        keep(*event);
        return;
    }
    listeners.forEach([event](EventListener* listener) { listener->onEvent(event); });
}

void EventManagerImpl::keep(const Event& event)
{
    // A copy is needed because the producer's event may be gone once notify() returns.
    keptEvents.push_back(std::make_unique<Event>(event.state, event.subState, event.info));
    if (keptEvents.size() <= MAX_KEPT_EVENTS) {
        return;
    }
    // The 65th event pushes out the first, which leaves 64 and adds one to the dropped count.
    keptEvents.pop_front();
    ++droppedEvents;
}

// One line for a whole run of drops, when the kept events are replayed or let go.
void EventManagerImpl::reportDroppedEvents(const char* method)
{
    if (droppedEvents > 0) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, method,
                  "Dropped " + n2s(droppedEvents) + " older events raised while no listener was registered");
        // Reset so that the next listener or stop() does not report the same drops again.
        droppedEvents = 0;
    }
}

// Runs the command twice, details first: CONNECTED with NO_FAILURE and "ok" gives the arguments
// "statusDetails 0-ok", then "status Connected". The info stays one argument even with blanks in
// it, whereas "No change" is split into two. A failed first run does not stop the second.
void EventManagerImpl::runEventCommand(const Event& event)
{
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
    // Must be taken before the event's arguments are added: with a command of blanks only,
    // "statusDetails" would otherwise be started as the program.
    const bool hasProgram = !arguments.empty();
    arguments.insert(arguments.end(), eventArguments.begin(), eventArguments.end());
    const std::string commandLine = joinWithBlanks(arguments);
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notify", "Calling '" + commandLine + "'");

    // The pointers refer to the strings in arguments, which must stay unchanged until the spawn is
    // done. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    if (!hasProgram || !spawnWithPlainSignals(&child, argv.data())) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "execute", "ERROR: Failed to execute command: " + commandLine);
        return false;
    }
    waitFor(child);
    // True means that the program was started, whatever its exit status.
    return true;
}
