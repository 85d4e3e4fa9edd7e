/*
 * Writes numbered lines to a current file and shifts older files up by one number when a new one
 * is due. A line passes through vlogf, which formats it, rolls over if it would not fit, makes
 * sure a file exists and hands it to writeLine. The public methods take mutex_, and the private
 * helpers expect it to be held already. open_ says whether logging to a file is wanted, while
 * file_ may be null in between, after a roll-over that failed.
 */
#include "gui/MyLogHandlerImpl.h"

#include "util/Utils.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// The rotation always works on these names, whatever base name open was given.
const std::string ROTATION_PREFIX = "vdcgui";
// Files 0 to 8 survive a rotation and become 1 to 9; with the new file 0 that makes ten.
constexpr int KEPT_FILES = 9;
const std::string ROLL_OVER_REASON = "..logging continues in next file";

std::string rotationName(int index)
{
    return ROTATION_PREFIX + std::to_string(index) + ".log";
}

// Letters move 13 places and digits 5: enough to keep a casual reader out, undone by applying it
// twice.
char scrambled(char c)
{
    // For example 'x' is 23, and (23 + 13) % 26 is 10, which is 'k'; 'k' leads back to 'x'. The
    // digit '7' becomes '2'. The casts are needed because these functions are undefined for
    // negative char values.
    if (std::islower(static_cast<unsigned char>(c))) {
        return static_cast<char>('a' + (c - 'a' + 13) % 26);
    }
    if (std::isupper(static_cast<unsigned char>(c))) {
        return static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
        return static_cast<char>('0' + (c - '0' + 5) % 10);
    }
    return c;
}

// Formats into buffer, cut to its size less the NUL; the length written.
int formatLine(char* buffer, int size, const char* format, va_list args)
{
    const int length = std::vsnprintf(buffer, size, format, args);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the full text would have had: with a buffer of 10 and a text of
    // 25 the result must be 9, not 25.
    return std::min(length, size - 1);
}

} // namespace

MyLogHandlerImpl::MyLogHandlerImpl(std::string name, bool scramble) : name_(std::move(name)), scramble_(scramble) {}

// Closes the file without the banner that close writes. No lock is taken, so no other thread may
// still be logging.
MyLogHandlerImpl::~MyLogHandlerImpl()
{
    if (file_) {
        std::fflush(file_);
        std::fclose(file_);
    }
}

bool MyLogHandlerImpl::open(const std::string& directory, const std::string& baseName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    directory_ = directory + "/";
    baseName_ = baseName;
    // The empty test looks at the argument, because directory_ already ends in a slash and would
    // name the file system's root.
    if (directory.empty() || (!Utils::dirExists(directory_) && !Utils::createDir(directory_))) {
        std::printf("ERROR: Could not create log directory, %s\n", directory_.c_str());
        return false;
    }
    if (file_) { // opened again: the file of the earlier open is rotated away below
        std::fclose(file_);
        file_ = nullptr;
        // If fopen fails below, lines then go to standard output instead of to a missing file.
        open_ = false;
    }
    // Must come before fopen, whose "w" mode would empty the previous file 0.
    rotate();
    currentPath_ = directory_ + baseName_ + "0.log";
    file_ = std::fopen(currentPath_.c_str(), "w");
    if (!file_) {
        std::printf("ERROR: Failed to open log-file at %s\n", currentPath_.c_str());
        return false;
    }
    std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
    bytesWritten_ = 0;
    open_ = true;
    return true;
}

void MyLogHandlerImpl::vlogf(const char* format, va_list args)
{
    char text[LINE_BUFFER];
    std::lock_guard<std::mutex> lock(mutex_);
    const int length = formatLine(text, sizeof text, format, args);
    if (!open_) {
        std::printf("Internal error (too early logging): %s\n", text);
        return;
    }
    // With a maximum of 500000 and 499990 counted, a text of 10 still fits and one of 11 rolls
    // over. Without a file nothing is rotated, so repeated failures do not push older logs out.
    if (file_ && bytesWritten_ + length > maxSize_) {
        closeFile(ROLL_OVER_REASON);
        rotate();
        if (!startNewFile()) {
            std::printf("error spawning new log file\n");
            return;
        }
    }
    // After a failed roll-over the line goes nowhere until a file can be started again.
    if (!ensureFile()) {
        return;
    }
    writeLine(text, length);
}

// A second close writes no further banner, as file_ is null by then. Only another open resumes
// logging to a file.
void MyLogHandlerImpl::close(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeFile(reason);
    // Closed on purpose: later lines must not start a new file over this one.
    open_ = false;
}

void MyLogHandlerImpl::setMaxLogfileSize(int bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    maxSize_ = bytes;
}

// Returns a copy made under the lock. The path remains after close.
std::string MyLogHandlerImpl::currentFileName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return currentPath_;
}

void MyLogHandlerImpl::rotate()
{
    std::vector<std::string> keep;
    for (int i = 0; i < KEPT_FILES; ++i) {
        keep.push_back(rotationName(i));
    }
    // Removes files with the prefix that are outside 0 to 8, such as the oldest, number 9, whose
    // place is needed next.
    for (const std::string& name : Utils::logFileEntries(directory_, ROTATION_PREFIX)) {
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
            Utils::removeFile(directory_ + name);
        }
    }
    // Runs from the highest number down: 8 becomes 9, then 7 becomes 8, and finally 0 becomes 1.
    // Going upwards, 0 would land on 1 before 1 had moved away.
    for (int i = KEPT_FILES - 1; i >= 0; --i) {
        if (Utils::fileExists(directory_ + rotationName(i))) {
            Utils::renameFile(directory_ + rotationName(i), directory_ + rotationName(i + 1));
        }
    }
}

// Reopens the path set by open, so rotate must have moved the old file 0 away first. The line
// numbers carry on from the previous file.
bool MyLogHandlerImpl::startNewFile()
{
    file_ = std::fopen(currentPath_.c_str(), "w");
    if (!file_) {
        return false;
    }
    std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
    const std::string rule(69, '=');
    std::fprintf(file_, "...continued\n%s\n%s\n\n", rule.c_str(), rule.c_str());
    std::fflush(file_);
    bytesWritten_ = 0;
    return true;
}

bool MyLogHandlerImpl::ensureFile()
{
    return file_ || startNewFile();
}

// Leaves open_ alone: after a roll-over it stays true so that ensureFile can try again, while
// close clears it itself.
void MyLogHandlerImpl::closeFile(const std::string& reason)
{
    if (!file_) {
        return;
    }
    const std::string rule(45, '=');
    std::fprintf(file_, "%s\n%s .....\n%s\n", rule.c_str(), reason.c_str(), rule.c_str());
    std::fclose(file_);
    file_ = nullptr;
}

void MyLogHandlerImpl::writeLine(char* text, int length)
{
    if (scramble_) {
        // Only the text is changed, in place; the line number in front stays readable.
        std::transform(text, text + length, text, scrambled);
    }
    std::fprintf(file_, "%5d %s\n", lineNumber_, text);
    ++lineNumber_;
    std::fflush(file_);
    // Counts the text alone, so number, line end and banners make the file somewhat larger than
    // the maximum.
    bytesWritten_ += length;
}
