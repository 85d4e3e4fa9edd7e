#pragma once

#include <cstdio>
#include <memory>
#include <string>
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
// Names are matched without regard to case; values are kept as text.
class IniFile {
public:
    IniFile();
    virtual ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    bool open(std::string path, bool create);
    bool load(const std::string& path);
    bool save();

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
    void handleLine(const std::string& line, std::string& currentSection, std::string& pendingComment);
    bool writeTo(FILE* out);

    bool autoCreateSections_ = true;
    bool autoCreateKeys_ = true;
    std::vector<std::unique_ptr<strucIniSection>> sections_;
    std::string fileName_;
    bool dirty_ = false;
};
