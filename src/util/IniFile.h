#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// One key of an INI section.
struct struct_key {
    std::string key;
    std::string value;
    std::string comment; // may hold several lines separated by line feeds
};

// One INI section; the nameless section holds the keys above the first header.
struct strucIniSection {
    std::string name;
    std::string comment;
    std::vector<std::unique_ptr<struct_key>> keys;
};

// In-memory model of an INI file: ordered sections of ordered keys with their comments.
// Names are matched without regard to case; values are kept as text. Sections and keys are
// indexed by name, so rename them only through this class.
class IniFile {
public:
    // The longest line a file holds; a key line must fit in it to be read back unchanged.
    static constexpr std::size_t MAX_LINE = 16383;
    // The largest file that is read: a settings file is a few kilobytes, and a bound keeps a
    // link to an endless or huge file from eating memory and time.
    static constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

    IniFile();
    virtual ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Creates nothing and refuses to save over a file that exists but cannot be read whole
    // (no permission, not a regular file, larger than MAX_FILE_SIZE): writing it back would
    // lose what it holds. Loading marks nothing changed.
    bool open(std::string path, bool create);
    bool load(const std::string& path);
    bool save();
    // Whether save() could write the file: it has a name and was not refused as unreadable.
    bool canSave() const { return !fileName_.empty() && !unreadable_; }
    // What save() writes, as one text, for a writer that saves it on another thread; false when
    // it could not be made.
    bool text(std::string& content);
    // The model's text has been handed to such a writer: nothing is left to save.
    void markSaved() { dirty_ = false; }
    // Replaces the file at path (a link is followed) with the content, all or nothing: a sibling
    // temporary file, flushed to the disk, renamed over the old one, so that a reader sees the old
    // file or the new one, never a part. Only a regular file is replaced; its mode is kept (a new
    // file is readable by its owner only). False when a step failed: the old file is unchanged.
    static bool writeFileAtomically(const std::string& path, const std::string& content);
    // Why the last open or load failed; empty after one that worked.
    const std::string& getLoadError() const { return loadError_; }
    // The lines of the last file read that the model could not take, one text each with its
    // line number; the lines themselves are not quoted, as they may hold a secret.
    const std::vector<std::string>& getParseWarnings() const { return parseWarnings_; }
    // The file named by open exists but could not be read: save refuses to write over it.
    bool isUnreadable() const { return unreadable_; }
    // A regular file of at most MAX_FILE_SIZE bytes, read whole. Answers 0, or the errno
    // value of the failure (ENOENT for a missing file) with its reason in text.
    static int readRegularFile(const std::string& path, std::string& content, std::string& reason);

    // Whether a key line with this key and value is written whole and reads back as it is: no
    // line feed or NUL, no blank or CR at the value's end, not longer than a line. setValue and
    // the typed setters refuse what fails it; loading keeps what the file holds.
    static bool canHold(const std::string& key, const std::string& value);

    std::string getValue(const std::string& key, const std::string& section);
    std::string getString(const std::string& key, const std::string& section, const std::string& def);
    int getInt(const std::string& key, const std::string& section, int def);
    double getDouble(const std::string& key, const std::string& section, double def);
    float getFloat(const std::string& key, const std::string& section, float def);
    bool getBool(const std::string& key, const std::string& section, bool def);
    bool hasKey(const std::string& key, const std::string& section);
    struct_key* getKey(const std::string& key, const std::string& section);
    strucIniSection* getSection(const std::string& name);
    std::string getComment(const std::string& key, const std::string& section);

    bool setValue(const std::string& key, const std::string& value, const std::string& comment,
                  const std::string& section);
    bool setString(const std::string& key, const std::string& section, const std::string& value,
                   const std::string& comment = "");
    bool setInt(const std::string& key, const std::string& section, int value, const std::string& comment = "");
    bool setDouble(const std::string& key, const std::string& section, double value, const std::string& comment = "");
    bool setFloat(const std::string& key, const std::string& section, float value, const std::string& comment = "");
    bool setBool(const std::string& key, const std::string& section, bool value, const std::string& comment = "");
    bool createKey(const std::string& key, const std::string& value, const std::string& comment,
                   const std::string& section);
    bool createSection(const std::string& name, const std::string& comment);
    bool createSection(const std::string& name, const std::string& comment, const std::vector<struct_key>& keys);
    bool deleteSection(const std::string& name);
    bool deleteKey(const std::string& key, const std::string& section);
    bool setSectionComment(const std::string& section, const std::string& comment);
    bool setKeyComment(const std::string& key, const std::string& comment, const std::string& section);

    int sectionCount() const;
    int keyCount() const;
    void autoCreateSections(bool on) { autoCreateSections_ = on; }
    void autoCreateKeys(bool on) { autoCreateKeys_ = on; }
    void setFileName(const std::string& name);
    const std::string& getFileName() const { return fileName_; }
    bool isDirty() const { return dirty_; }
    void clear();

    static void trim(std::string& text);
    static std::string getNextWord(std::string& text);
    static std::string commentStr(std::string& comment);
    static int writeLn(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static int compareNoCase(const std::string& a, const std::string& b);

    // Set by an owner that must never write the file (the store running without one).
    bool noFile = false;

private:
    // A section and its keys by folded name; the first key of a repeated name is the one found.
    struct IndexedSection {
        strucIniSection* section;
        std::unordered_map<std::string, struct_key*> keys;
    };

    void parse(const std::string& content);
    // setValue without the check.
    bool put(const std::string& key, const std::string& value, const std::string& comment, const std::string& section);
    void handleLine(std::string line, std::size_t number, std::string& currentSection, std::string& pendingComment);
    // A key line of the file with an empty value.
    void putEmpty(const std::string& key, const std::string& comment, const std::string& section);
    bool writeTo(FILE* out);
    // The names given to these are folded already.
    IndexedSection& addSection(const std::string& name, std::unique_ptr<strucIniSection> section);
    void addKey(IndexedSection& indexed, const std::string& name, std::unique_ptr<struct_key> key);
    // Null when a section of that name exists.
    IndexedSection* addNewSection(const std::string& name, const std::string& comment);
    IndexedSection* findIndexed(const std::string& section);

    bool autoCreateSections_ = true;
    bool autoCreateKeys_ = true;
    std::vector<std::unique_ptr<strucIniSection>> sections_;
    std::unordered_map<std::string, IndexedSection> index_;
    std::string fileName_;
    std::string loadError_;
    std::vector<std::string> parseWarnings_;
    bool dirty_ = false;
    // The file exists but could not be read: it is never written over.
    bool unreadable_ = false;
};
