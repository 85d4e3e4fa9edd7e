#include "util/IniFile.h"

#include "util/StringUtil.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string COMMENT_CHARS = ";#";
const std::string SEPARATOR_CHARS = "=:";
const std::string BLANK_CHARS = " \t\n\r";
const std::string TRIM_CHARS = BLANK_CHARS + SEPARATOR_CHARS;

constexpr size_t LINE_BUFFER = 16384;

void trimLineEnds(std::string& line)
{
    // A value may end in "=" or ":" (Base64 padding): the end of a line loses blanks only.
    const size_t last = line.find_last_not_of(BLANK_CHARS);
    line.erase(last == std::string::npos ? 0 : last + 1);
    const size_t first = line.find_first_not_of(TRIM_CHARS);
    line.erase(0, first == std::string::npos ? line.size() : first);
}

bool hasLineFeed(const std::string& text)
{
    return text.find('\n') != std::string::npos;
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
    sections_.push_back(std::make_unique<strucIniSection>());
}

IniFile::~IniFile()
{
    if (dirty_) {
        save();
    }
}

bool IniFile::open(std::string path, bool create)
{
    fileName_ = path;
    std::ifstream probe(path);
    if (probe.is_open()) {
        probe.close();
        return load(path);
    }
    if (create) {
        dirty_ = true;
        return true;
    }
    return false;
}

bool IniFile::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    const bool savedSections = autoCreateSections_;
    const bool savedKeys = autoCreateKeys_;
    autoCreateSections_ = true;
    autoCreateKeys_ = true;

    std::string currentSection;
    std::string pendingComment;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > LINE_BUFFER - 1) {
            // Longer than any line we write: keep its head, drop the rest of that line only.
            line.resize(LINE_BUFFER - 1);
        }
        handleLine(line, currentSection, pendingComment);
    }

    autoCreateSections_ = savedSections;
    autoCreateKeys_ = savedKeys;
    return true;
}

void IniFile::handleLine(const std::string& rawLine, std::string& currentSection, std::string& pendingComment)
{
    std::string line = rawLine;
    trimLineEnds(line);
    if (line.empty()) {
        return;
    }
    if (COMMENT_CHARS.find(line[0]) != std::string::npos) {
        pendingComment += "\n" + line;
        return;
    }
    if (line[0] == '[') {
        std::string name = line.substr(1);
        const size_t close = name.rfind(']');
        if (close != std::string::npos) {
            name.erase(close, 1);
        }
        // Without a closing bracket the rest of the line is the name.
        createSection(name, pendingComment);
        currentSection = name;
        pendingComment.clear();
        return;
    }
    std::string rest = line;
    const std::string key = getNextWord(rest);
    if (!key.empty() && !rest.empty()) {
        setValue(key, rest, pendingComment, currentSection);
        pendingComment.clear();
    }
}

bool IniFile::save()
{
    if (noFile || sections_.empty()) {
        return true;
    }
    if (fileName_.empty()) {
        return false;
    }
    // Write a sibling temporary file and rename it over the old one, so a failed write never
    // leaves a truncated configuration behind.
    const std::string target = resolvedTarget(fileName_);
    std::string tempName = target + ".XXXXXX";
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, modeForSave(target));
    FILE* out = ::fdopen(fd, "w");
    if (out == nullptr) {
        ::close(fd);
        ::unlink(tempName.c_str());
        return false;
    }
    bool written = writeTo(out);
    written = std::fflush(out) == 0 && written;
    written = ::fsync(fd) == 0 && written;
    written = std::fclose(out) == 0 && written;
    if (!written || std::rename(tempName.c_str(), target.c_str()) != 0) {
        ::unlink(tempName.c_str());
        return false;
    }
    dirty_ = false;
    return true;
}

bool IniFile::writeTo(FILE* out)
{
    bool ok = true;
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
            if (key->key.empty() || key->value.empty()) {
                continue;
            }
            const std::string keyComment = commentStr(key->comment);
            const char* lineBreak = keyComment.empty() ? "" : "\n";
            line(writeLn(out, "%s%s%s%s%c%s", lineBreak, keyComment.c_str(), lineBreak, key->key.c_str(),
                         SEPARATOR_CHARS[0], key->value.c_str()));
        }
    }
    return ok && std::ferror(out) == 0;
}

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
    return value[0] == '1' || compareNoCase(value, "true") == 0 || compareNoCase(value, "on") == 0 ||
           compareNoCase(value, "yes") == 0;
}

bool IniFile::hasKey(const std::string& key, const std::string& section)
{
    return getKey(key, section) != nullptr;
}

struct_key* IniFile::getKey(const std::string& key, const std::string& section)
{
    strucIniSection* found = getSection(section);
    if (found == nullptr) {
        return nullptr;
    }
    for (auto& candidate : found->keys) {
        if (compareNoCase(candidate->key, key) == 0) {
            return candidate.get();
        }
    }
    return nullptr;
}

strucIniSection* IniFile::getSection(const std::string& name)
{
    for (auto& section : sections_) {
        if (compareNoCase(section->name, name) == 0) {
            return section.get();
        }
    }
    return nullptr;
}

std::string IniFile::getComment(const std::string& key, const std::string& section)
{
    const struct_key* found = getKey(key, section);
    return found != nullptr ? found->comment : std::string();
}

bool IniFile::setValue(const std::string& key, const std::string& value, const std::string& comment,
                       const std::string& section)
{
    // A line feed would split the line and turn the rest into keys or headers of its own.
    if (hasLineFeed(key) || hasLineFeed(value)) {
        return false;
    }
    strucIniSection* target = getSection(section);
    if (target == nullptr) {
        if (!autoCreateSections_) {
            return false;
        }
        createSection(section, "");
        target = getSection(section);
    }
    if (struct_key* existing = getKey(key, section)) {
        existing->value = value;
        if (!comment.empty()) {
            existing->comment = comment;
        }
        dirty_ = true;
        return true;
    }
    if (value.empty() || !autoCreateKeys_) {
        return false;
    }
    target->keys.push_back(std::make_unique<struct_key>(struct_key{key, value, comment}));
    dirty_ = true;
    return true;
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
    if (getSection(name) != nullptr) {
        return false;
    }
    auto section = std::make_unique<strucIniSection>();
    section->name = name;
    section->comment = comment;
    sections_.push_back(std::move(section));
    dirty_ = true;
    return true;
}

bool IniFile::createSection(const std::string& name, const std::string& comment, const std::vector<struct_key>& keys)
{
    if (!createSection(name, comment)) {
        return false;
    }
    strucIniSection* section = sections_.back().get();
    for (const struct_key& key : keys) {
        section->keys.push_back(std::make_unique<struct_key>(key));
    }
    return true;
}

bool IniFile::deleteSection(const std::string& name)
{
    for (auto it = sections_.begin(); it != sections_.end(); ++it) {
        if (compareNoCase((*it)->name, name) == 0) {
            sections_.erase(it);
            return true;
        }
    }
    return false;
}

bool IniFile::deleteKey(const std::string& key, const std::string& section)
{
    strucIniSection* found = getSection(section);
    if (found == nullptr) {
        return false;
    }
    for (auto it = found->keys.begin(); it != found->keys.end(); ++it) {
        if (compareNoCase((*it)->key, key) == 0) {
            found->keys.erase(it);
            return true;
        }
    }
    return false;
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

int IniFile::keyCount() const
{
    size_t count = 0;
    for (const auto& section : sections_) {
        count += section->keys.size();
    }
    return static_cast<int>(count);
}

void IniFile::setFileName(const std::string& name)
{
    if (!fileName_.empty() && compareNoCase(fileName_, name) != 0) {
        dirty_ = true;
    }
    fileName_ = name;
}

void IniFile::clear()
{
    sections_.clear();
    fileName_.clear();
    dirty_ = false;
}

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
    const size_t size = std::min(static_cast<size_t>(length), sizeof buffer - 1);
    if (std::fwrite(buffer, 1, size, out) != size || std::fputc('\n', out) == EOF) {
        return -1;
    }
    return static_cast<int>(size + 1);
}

int IniFile::compareNoCase(const std::string& a, const std::string& b)
{
    return StringUtil::stricmp(a.c_str(), b.c_str());
}
