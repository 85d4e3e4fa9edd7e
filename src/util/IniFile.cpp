/*
 * Keeps a configuration file as sections of keys in memory, reads it leniently and writes it back
 * by replacing the whole file. sections_ owns the records in file order, while index_ finds them
 * by folded name through raw pointers, so both must change together. Reading goes from
 * readRegularFile through parse and handleLine into put; saving goes from text and writeTo into
 * writeFileAtomically. Edits set dirty_, which makes the destructor save. The public setters check
 * that a value survives a write and a read, but parsing skips that check.
 */
#include "util/IniFile.h"

#include "util/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string COMMENT_CHARS = ";#";
const std::string SEPARATOR_CHARS = "=:";
const std::string BLANK_CHARS = " \t\n\r";
// Built from the two constants above, which must stay defined before it: globals of one source
// file are initialized in order.
const std::string TRIM_CHARS = BLANK_CHARS + SEPARATOR_CHARS;

// One more than the longest line, for the NUL that vsnprintf adds.
constexpr size_t LINE_BUFFER = IniFile::MAX_LINE + 1;
constexpr size_t READ_CHUNK = 16384;

// Leading separators go as well as blanks, so " =key=abc== " becomes "key=abc==". A line of
// nothing but blanks and separators ends up empty.
void trimLineEnds(std::string& line)
{
    // A value may end in "=" or ":" (Base64 padding): the end of a line loses blanks only.
    const size_t last = line.find_last_not_of(BLANK_CHARS);
    line.erase(last == std::string::npos ? 0 : last + 1);
    const size_t first = line.find_first_not_of(TRIM_CHARS);
    line.erase(0, first == std::string::npos ? line.size() : first);
}

// A line feed splits the line; a NUL ends the text where the line is written.
bool breaksTheLine(const std::string& text)
{
    // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
    // string would stop before it.
    return text.find_first_of(std::string("\n\0", 2)) != std::string::npos;
}

// Reading drops the blanks that end a line.
bool endsInBlank(const std::string& text)
{
    return !text.empty() && BLANK_CHARS.find(text.back()) != std::string::npos;
}

// The form in which names are indexed: what compareNoCase (strcasecmp) compares, that is the
// text up to its first NUL, with letters folded.
std::string folded(const std::string& name)
{
    std::string key(name.c_str());
    for (char& c : key) {
        // tolower is defined only for unsigned char values and EOF, so a byte above 127 must not
        // reach it as a negative char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

// Stores the text and hands the error number back, so a caller can report and return in one
// statement.
int failure(int error, const std::string& text, std::string& reason)
{
    reason = text;
    return error;
}

int failure(int error, std::string& reason)
{
    // Gives null for a number it does not know; the text then falls back to the number itself.
    const char* description = ::strerrordesc_np(error);
    return failure(error, description != nullptr ? description : "error " + std::to_string(error), reason);
}

std::string tooLarge()
{
    return "larger than " + std::to_string(IniFile::MAX_FILE_SIZE) + " bytes";
}

// Reads at most one byte more than the bound, so a file that grew (or one that reports no size,
// as /proc files do) is still caught.
int readBounded(int fd, std::string& content, std::string& reason)
{
    char buffer[READ_CHUNK];
    while (content.size() <= IniFile::MAX_FILE_SIZE) {
        // The loop condition keeps this at 1 or more, so a read of 0 bytes can only mean the end
        // of the file. With the content exactly at the bound, one more byte is asked for, and
        // getting it ends the loop in EFBIG.
        const size_t wanted = std::min(sizeof buffer, IniFile::MAX_FILE_SIZE + 1 - content.size());
        const ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failure(errno, reason);
        }
        if (got == 0) {
            return 0;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    return failure(EFBIG, tooLarge(), reason);
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char* format, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Where the bytes must finally land: the target of a symbolic link, so saving keeps the link.
std::string resolvedTarget(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath fails for a file that does not exist yet; the path is then used as given.
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

mode_t modeForSave(const std::string& path)
{
    struct stat info {};
    // Keep the permissions of an existing file; a new one holds credentials, so owner only.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
}

} // namespace

IniFile::IniFile()
{
    clear();
    // The unnamed section holds the keys that stand before the first header. Being added first, it
    // is also written first, where its keys need no header.
    addSection("", std::make_unique<strucIniSection>());
}

IniFile::~IniFile()
{
    // A destructor has no way to report a failed save; a caller who needs the outcome calls save()
    // itself beforehand.
    if (dirty_) {
        save();
    }
}

// Makes path the target of later saves, even when reading fails. A missing file succeeds only with
// create, and the model is then marked dirty so that the file gets written. Any other error
// returns false, with the reason in loadError_. The model is not emptied first: what the file
// holds is merged into it.
bool IniFile::open(std::string path, bool create)
{
    fileName_ = path;
    unreadable_ = false;
    std::string content;
    const int error = readRegularFile(path, content, loadError_);
    if (error == 0) {
        parse(content);
        return true;
    }
    // Separates a file that is absent from one that is there but could not be read, such as a
    // directory or one without read permission.
    unreadable_ = error != ENOENT;
    if (unreadable_ || !create) {
        return false;
    }
    loadError_.clear();
    dirty_ = true;
    return true;
}

// Merges another file into the model: keys in both take the file's value, the rest stay. fileName_
// is not touched, so a later save still goes to the earlier target.
bool IniFile::load(const std::string& path)
{
    std::string content;
    if (readRegularFile(path, content, loadError_) != 0) {
        return false;
    }
    parse(content);
    return true;
}

// Returns 0 with the whole file in content, or an errno value with content empty and the text in
// reason. The path is checked by name before the open and again by descriptor after it, because
// only the second check is about the file actually being read.
int IniFile::readRegularFile(const std::string& path, std::string& content, std::string& reason)
{
    content.clear();
    reason.clear();
    struct stat info {};
    // Looked at before it is opened: opening a FIFO waits for a writer, and a device may act
    // on being opened.
    if (::stat(path.c_str(), &info) != 0) {
        return failure(errno, reason);
    }
    if (!S_ISREG(info.st_mode)) {
        return failure(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "not a regular file", reason);
    }
    if (static_cast<unsigned long long>(info.st_size) > MAX_FILE_SIZE) {
        return failure(EFBIG, tooLarge(), reason);
    }
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return failure(errno, reason);
    }
    // The name may have been pointed elsewhere since it was looked at.
    int error = ::fstat(fd, &info) != 0 ? failure(errno, reason) : 0;
    if (error == 0 && !S_ISREG(info.st_mode)) {
        error = failure(EINVAL, "not a regular file", reason);
    }
    if (error == 0) {
        error = readBounded(fd, content, reason);
    }
    ::close(fd);
    if (error != 0) {
        // A read that fails midway leaves part of the file here, which must not be taken for the
        // whole.
        content.clear();
    }
    return error;
}

// Reading builds the model through the setters, but a model that holds only what the file
// holds has nothing to save.
void IniFile::parse(const std::string& content)
{
    // Creation is forced on while reading, since put would otherwise refuse what the file holds;
    // the caller's settings return at the end.
    const bool savedSections = autoCreateSections_;
    const bool savedKeys = autoCreateKeys_;
    const bool wasDirty = dirty_;
    autoCreateSections_ = true;
    autoCreateKeys_ = true;

    // Empty until the first header, so earlier keys go to the unnamed section.
    std::string currentSection;
    std::string pendingComment;
    parseWarnings_.clear();
    size_t start = 0;
    for (size_t number = 1; start < content.size(); ++number) {
        const size_t end = std::min(content.find('\n', start), content.size());
        // Longer than any line we write: keep its head, drop the rest of that line only.
        handleLine(content.substr(start, std::min(end - start, MAX_LINE)), number, currentSection, pendingComment);
        // Steps over the line feed. For "a=1\nb=2", 7 characters, the lines start at 0 and 4; the
        // second ends at 7, start becomes 8 and the loop stops.
        start = end + 1;
    }

    autoCreateSections_ = savedSections;
    autoCreateKeys_ = savedKeys;
    dirty_ = wasDirty;
}

// Sorts one line into blank, comment, header or key. Comment lines gather in pendingComment until
// the next header or key takes them; currentSection carries the last header to the keys below it.
// Blank and ignored lines change neither.
void IniFile::handleLine(std::string line, size_t number, std::string& currentSection, std::string& pendingComment)
{
    trimLineEnds(line);
    if (line.empty()) {
        return;
    }
    if (COMMENT_CHARS.find(line[0]) != std::string::npos) {
        // Each line is put behind a line feed; the leading one goes when commentStr trims the
        // comment for writing.
        pendingComment += "\n" + line;
        return;
    }
    if (line[0] == '[') {
        std::string name = line.substr(1);
        // The last bracket closes the header, so "[a]b]" names the section "a]b".
        const size_t close = name.rfind(']');
        if (close != std::string::npos) {
            name.erase(close, 1);
        } else {
            parseWarnings_.push_back("line " + std::to_string(number) + ": section header without ']', taken as [" +
                                     name + "]");
        }
        // Without a closing bracket the rest of the line is the name.
        createSection(name, pendingComment);
        // Set even when createSection refused a repeated name: the keys below then join the
        // section that is already there.
        currentSection = name;
        pendingComment.clear();
        return;
    }
    if (line.find_first_of(SEPARATOR_CHARS) == std::string::npos) {
        parseWarnings_.push_back("line " + std::to_string(number) +
                                 ": neither key=value nor a [section] header, ignored");
        return;
    }
    // Splits at the first separator of either kind, so "url=sip:host" gives the key "url" and the
    // value "sip:host".
    const std::string key = getNextWord(line); // leaves the value in line
    if (key.empty()) {
        return;
    }
    // Taken as read: what the file holds is not dropped for failing the setters' check. An empty
    // value is kept too: a key present with it can mean something else than a missing key.
    if (line.empty()) {
        putEmpty(key, pendingComment, currentSection);
    } else {
        put(key, line, pendingComment, currentSection);
    }
    pendingComment.clear();
}

// Stores a key whose value is empty, which put refuses to create. put still does the first part of
// the work: it blanks the value of a key that exists, and creates a missing section when
// autoCreateSections_ is on, as it is during parsing.
void IniFile::putEmpty(const std::string& key, const std::string& comment, const std::string& section)
{
    if (put(key, "", comment, section)) {
        return; // the key was there already
    }
    IndexedSection* target = findIndexed(section); // put has created it
    if (target != nullptr) {
        addKey(*target, folded(key), std::make_unique<struct_key>(struct_key{key, "", comment}));
        dirty_ = true;
    }
}

// Returns true without writing when noFile is set or no section is left, so true does not prove
// that a file exists. On failure dirty_ stays set and the changes still count as unsaved.
bool IniFile::save()
{
    if (noFile || sections_.empty()) {
        return true;
    }
    if (!canSave()) {
        return false;
    }
    std::string content;
    // The whole text is built in memory first, so a failure while formatting never reaches the
    // file.
    if (!text(content) || !writeFileAtomically(fileName_, content)) {
        return false;
    }
    dirty_ = false;
    return true;
}

bool IniFile::text(std::string& content)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&buffer, &size);
    if (out == nullptr) {
        return false;
    }
    const bool written = writeTo(out);
    // buffer and size are only up to date after a flush or close, so the stream must be closed
    // before content is copied.
    const bool closed = std::fclose(out) == 0;
    if (written && closed && buffer != nullptr) {
        content.assign(buffer, size);
    }
    // The stream allocates the buffer with malloc and leaves it to the caller, also when writing
    // failed.
    std::free(buffer);
    return written && closed;
}

bool IniFile::writeFileAtomically(const std::string& path, const std::string& content)
{
    // Write a sibling temporary file and rename it over the old one, so a failed write never
    // leaves a truncated configuration behind, and a reader sees the old file or the new one.
    const std::string target = resolvedTarget(path);
    // Only a regular file is replaced: renaming over a device or a FIFO that the name has come
    // to point at would destroy it.
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return false;
    }
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems. mkstemp replaces the six X characters in place, hence the writable string.
    std::string tempName = target + ".XXXXXX";
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, modeForSave(target));
    // From here the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to be closed by hand.
    FILE* out = ::fdopen(fd, "w");
    if (out == nullptr) {
        ::close(fd);
        ::unlink(tempName.c_str());
        return false;
    }
    bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // The call stands before "&& written" in these lines so that it runs even after an earlier
    // failure; the other way round, fclose could be skipped and the stream leaked.
    written = std::fflush(out) == 0 && written;
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    written = ::fsync(fd) == 0 && written;
    written = std::fclose(out) == 0 && written;
    if (!written || std::rename(tempName.c_str(), target.c_str()) != 0) {
        ::unlink(tempName.c_str());
        return false;
    }
    return true;
}

// Writes sections and keys in stored order, with a blank line before each commented block. A
// section "net" with the comment "; lan" comes out as an empty line, "; lan" and "[net]"; without
// the comment the empty line goes before the header instead.
bool IniFile::writeTo(FILE* out)
{
    bool ok = true;
    // Remembers the first failure while the loops run on; the result is checked once at the end.
    auto line = [&](int written) { ok = ok && written >= 0; };
    for (auto& section : sections_) {
        const std::string sectionComment = commentStr(section->comment);
        if (!sectionComment.empty()) {
            line(writeLn(out, "\n%s", sectionComment.c_str()));
        }
        if (!section->name.empty()) {
            line(writeLn(out, "%s[%s]", sectionComment.empty() ? "\n" : "", section->name.c_str()));
        }
        for (auto& key : section->keys) {
            // A key with an empty value is written as such, so that it reads back present.
            if (key->key.empty()) {
                continue;
            }
            // The comment goes on lines of its own, so it never takes room from the key line.
            const std::string keyComment = commentStr(key->comment);
            if (!keyComment.empty()) {
                line(writeLn(out, "\n%s", keyComment.c_str()));
            }
            line(writeLn(out, "%s%c%s", key->key.c_str(), SEPARATOR_CHARS[0], key->value.c_str()));
        }
    }
    return ok && std::ferror(out) == 0;
}

// An absent key and a key with an empty value both give an empty string; hasKey tells them apart.
std::string IniFile::getValue(const std::string& key, const std::string& section)
{
    const struct_key* found = getKey(key, section);
    return found != nullptr ? found->value : std::string();
}

std::string IniFile::getString(const std::string& key, const std::string& section, const std::string& def)
{
    const std::string value = getValue(key, section);
    return value.empty() ? def : value;
}

// The default stands in only for an absent or empty value. Text is read as far as it is a number:
// "12abc" gives 12 and "abc" gives 0, not def.
int IniFile::getInt(const std::string& key, const std::string& section, int def)
{
    const std::string value = getValue(key, section);
    return value.empty() ? def : std::atoi(value.c_str());
}

double IniFile::getDouble(const std::string& key, const std::string& section, double def)
{
    const std::string value = getValue(key, section);
    return value.empty() ? def : std::atof(value.c_str());
}

float IniFile::getFloat(const std::string& key, const std::string& section, float def)
{
    return static_cast<float>(getDouble(key, section, def));
}

bool IniFile::getBool(const std::string& key, const std::string& section, bool def)
{
    const std::string value = getValue(key, section);
    if (value.empty()) {
        return def;
    }
    // Only the first character is compared with '1', so "10" is true as well. Any other non-empty
    // text, such as "off" or "2", is false whatever def says.
    return value[0] == '1' || compareNoCase(value, "true") == 0 || compareNoCase(value, "on") == 0 ||
           compareNoCase(value, "yes") == 0;
}

bool IniFile::hasKey(const std::string& key, const std::string& section)
{
    return getKey(key, section) != nullptr;
}

// The record stays owned by its section, so the pointer is good only until the key or the section
// is deleted or the model is cleared.
struct_key* IniFile::getKey(const std::string& key, const std::string& section)
{
    IndexedSection* indexed = findIndexed(section);
    if (indexed == nullptr) {
        return nullptr;
    }
    auto found = indexed->keys.find(folded(key));
    return found != indexed->keys.end() ? found->second : nullptr;
}

strucIniSection* IniFile::getSection(const std::string& name)
{
    IndexedSection* indexed = findIndexed(name);
    return indexed != nullptr ? indexed->section : nullptr;
}

IniFile::IndexedSection* IniFile::findIndexed(const std::string& section)
{
    auto found = index_.find(folded(section));
    return found != index_.end() ? &found->second : nullptr;
}

// Takes a name that is already folded and not yet in index_: emplace would leave an existing entry
// as it is, and the new section would be stored but never found.
IniFile::IndexedSection& IniFile::addSection(const std::string& name, std::unique_ptr<strucIniSection> section)
{
    // The raw pointer must be taken before the move below, which empties section.
    IndexedSection& added = index_.emplace(name, IndexedSection{section.get(), {}}).first->second;
    sections_.push_back(std::move(section));
    return added;
}

void IniFile::addKey(IndexedSection& indexed, const std::string& name, std::unique_ptr<struct_key> key)
{
    indexed.keys.emplace(name, key.get()); // a repeated name keeps finding the first
    indexed.section->keys.push_back(std::move(key));
}

std::string IniFile::getComment(const std::string& key, const std::string& section)
{
    const struct_key* found = getKey(key, section);
    return found != nullptr ? found->comment : std::string();
}

// Returns false when the text could not be read back as given, when creating the section or key is
// switched off, or when a new key would get an empty value. An existing key may be set to empty.
bool IniFile::setValue(const std::string& key, const std::string& value, const std::string& comment,
                       const std::string& section)
{
    return canHold(key, value) && put(key, value, comment, section);
}

// Updates or creates a key without checking its text. The section is created before the key is
// judged, so a refused key can still leave a new empty section behind; putEmpty relies on this.
bool IniFile::put(const std::string& key, const std::string& value, const std::string& comment,
                  const std::string& section)
{
    IndexedSection* target = findIndexed(section);
    if (target == nullptr) {
        if (!autoCreateSections_) {
            return false;
        }
        // Cannot be null here: findIndexed has just missed the same folded name.
        target = addNewSection(section, "");
    }
    const std::string name = folded(key);
    if (auto found = target->keys.find(name); found != target->keys.end()) {
        struct_key* existing = found->second;
        existing->value = value;
        // An empty comment means "leave the old one"; setKeyComment can remove it.
        if (!comment.empty()) {
            existing->comment = comment;
        }
        dirty_ = true;
        return true;
    }
    if (value.empty() || !autoCreateKeys_) {
        return false;
    }
    addKey(*target, name, std::make_unique<struct_key>(struct_key{key, value, comment}));
    dirty_ = true;
    return true;
}

// Tells whether "key=value" survives a write and a read. The 1 in the length stands for the
// separator, so key and value together may take MAX_LINE - 1 characters.
bool IniFile::canHold(const std::string& key, const std::string& value)
{
    // A line feed would turn the rest into keys or headers of its own; a longer line would be
    // cut when written.
    return !breaksTheLine(key) && !breaksTheLine(value) && !endsInBlank(value) &&
           key.size() + 1 + value.size() <= MAX_LINE;
}

bool IniFile::setString(const std::string& key, const std::string& section, const std::string& value,
                        const std::string& comment)
{
    return setValue(key, value, comment, section);
}

bool IniFile::setInt(const std::string& key, const std::string& section, int value, const std::string& comment)
{
    return setValue(key, formatted("%d", value), comment, section);
}

// "%f" keeps six decimals: 0.1234567 is stored as "0.123457".
bool IniFile::setDouble(const std::string& key, const std::string& section, double value, const std::string& comment)
{
    return setValue(key, formatted("%f", value), comment, section);
}

bool IniFile::setFloat(const std::string& key, const std::string& section, float value, const std::string& comment)
{
    return setDouble(key, section, value, comment);
}

bool IniFile::setBool(const std::string& key, const std::string& section, bool value, const std::string& comment)
{
    return setValue(key, value ? "true" : "false", comment, section);
}

// Adds the key even when automatic creation is off, by switching it on for one call. A missing
// section still depends on autoCreateSections_, and an empty value for a new key is still refused.
bool IniFile::createKey(const std::string& key, const std::string& value, const std::string& comment,
                        const std::string& section)
{
    const bool saved = autoCreateKeys_;
    autoCreateKeys_ = true;
    const bool result = setValue(key, value, comment, section);
    autoCreateKeys_ = saved;
    return result;
}

bool IniFile::createSection(const std::string& name, const std::string& comment)
{
    return addNewSection(name, comment) != nullptr;
}

// Copies the given records as they are, including empty values and repeated names; a lookup finds
// the first of a repeated name, and the others are still written out.
bool IniFile::createSection(const std::string& name, const std::string& comment, const std::vector<struct_key>& keys)
{
    IndexedSection* added = addNewSection(name, comment);
    if (added == nullptr) {
        return false;
    }
    for (const struct_key& key : keys) {
        addKey(*added, folded(key.key), std::make_unique<struct_key>(key));
    }
    return true;
}

// Returns null when the name exists in any letter case. The section keeps the spelling it was
// given, and only the index uses the folded form.
IniFile::IndexedSection* IniFile::addNewSection(const std::string& name, const std::string& comment)
{
    const std::string indexName = folded(name);
    if (index_.count(indexName) != 0) {
        return nullptr;
    }
    auto section = std::make_unique<strucIniSection>();
    section->name = name;
    section->comment = comment;
    dirty_ = true;
    return &addSection(indexName, std::move(section));
}

bool IniFile::deleteSection(const std::string& name)
{
    IndexedSection* indexed = findIndexed(name);
    if (indexed == nullptr) {
        return false;
    }
    // Copied out first, because erasing the index entry destroys what indexed points at.
    const strucIniSection* section = indexed->section;
    index_.erase(folded(name));
    sections_.erase(std::find_if(sections_.begin(), sections_.end(),
                                 [section](const auto& candidate) { return candidate.get() == section; }));
    return true;
}

bool IniFile::deleteKey(const std::string& key, const std::string& section)
{
    IndexedSection* indexed = findIndexed(section);
    if (indexed == nullptr) {
        return false;
    }
    const std::string name = folded(key);
    auto found = indexed->keys.find(name);
    if (found == indexed->keys.end()) {
        return false;
    }
    const struct_key* deleted = found->second;
    // The index entry goes before the record it points to, which is destroyed by the erase from
    // keys below.
    indexed->keys.erase(found);
    auto& keys = indexed->section->keys;
    keys.erase(std::find_if(keys.begin(), keys.end(),
                            [deleted](const auto& candidate) { return candidate.get() == deleted; }));
    // A repeated name is found again through its next record.
    auto next = std::find_if(keys.begin(), keys.end(),
                             [&name](const auto& candidate) { return folded(candidate->key) == name; });
    if (next != keys.end()) {
        indexed->keys.emplace(name, next->get());
    }
    return true;
}

bool IniFile::setSectionComment(const std::string& section, const std::string& comment)
{
    strucIniSection* found = getSection(section);
    if (found == nullptr) {
        return false;
    }
    found->comment = comment;
    dirty_ = true;
    return true;
}

bool IniFile::setKeyComment(const std::string& key, const std::string& comment, const std::string& section)
{
    struct_key* found = getKey(key, section);
    if (found == nullptr) {
        return false;
    }
    found->comment = comment;
    dirty_ = true;
    return true;
}

int IniFile::sectionCount() const
{
    return static_cast<int>(sections_.size());
}

// Counts records, not distinct names, so a name repeated within a section counts each time.
int IniFile::keyCount() const
{
    size_t count = 0;
    for (const auto& section : sections_) {
        count += section->keys.size();
    }
    return static_cast<int>(count);
}

// Going from "a.ini" to "b.ini" marks the model dirty, so its contents reach the new file without
// any edit. Naming a model that had no name does not.
void IniFile::setFileName(const std::string& name)
{
    if (!fileName_.empty() && compareNoCase(fileName_, name) != 0) {
        dirty_ = true;
    }
    if (name != fileName_) {
        unreadable_ = false; // the file that could not be read is no longer the target
    }
    fileName_ = name;
}

// Also removes the unnamed section, so save() has nothing to write until a section is added again.
// The automatic creation settings are kept.
void IniFile::clear()
{
    sections_.clear();
    index_.clear();
    fileName_.clear();
    unreadable_ = false;
    dirty_ = false;
}

// Strips blanks and separators from both ends: " =a b: " becomes "a b". It serves keys and
// comments; a value must not pass through it, or Base64 padding would be lost.
void IniFile::trim(std::string& text)
{
    const size_t first = text.find_first_not_of(TRIM_CHARS);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(TRIM_CHARS);
    text = text.substr(first, last - first + 1);
}

// Returns the trimmed text before the first separator and leaves the rest in text, without that
// separator. With no separator, the whole text is the word and text becomes empty.
std::string IniFile::getNextWord(std::string& text)
{
    const size_t separator = text.find_first_of(SEPARATOR_CHARS);
    std::string word;
    if (separator == std::string::npos) {
        word = text;
        text.clear();
    } else {
        word = text.substr(0, separator);
        text.erase(0, separator + 1);
    }
    trim(word);
    return word;
}

// Trims the stored comment in place and returns it ready for writing, with a marker when it has
// none: "note" gives "; note", while "# note" stays as it is.
std::string IniFile::commentStr(std::string& comment)
{
    trim(comment);
    if (comment.empty()) {
        return {};
    }
    if (COMMENT_CHARS.find(comment[0]) == std::string::npos) {
        return "; " + comment;
    }
    return comment;
}

// Returns the characters written including the line feed, 0 when there is nothing to write and -1
// on an output error, so "[a]" gives 4.
int IniFile::writeLn(FILE* out, const char* format, ...)
{
    char buffer[LINE_BUFFER];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length <= 0) {
        return 0;
    }
    // vsnprintf reports the length the full text would have had, which can exceed what the buffer
    // holds.
    const size_t size = std::min(static_cast<size_t>(length), sizeof buffer - 1);
    if (std::fwrite(buffer, 1, size, out) != size || std::fputc('\n', out) == EOF) {
        return -1;
    }
    return static_cast<int>(size + 1);
}

// Going through c_str() ends the comparison at the first NUL, as folded() does.
int IniFile::compareNoCase(const std::string& a, const std::string& b)
{
    return StringUtil::stricmp(a.c_str(), b.c_str());
}
