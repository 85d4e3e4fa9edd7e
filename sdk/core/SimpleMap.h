#pragma once

#include <memory>
#include <string>
#include <vector>

// One key and its value; the value belongs to the caller.
struct SimpleEntry {
    SimpleEntry(std::string key, void* value);

    std::string key;
    void* value;
};

// A small insertion-ordered map from text keys to the caller's pointers, searched linearly.
// It owns its entries, never the values: a value replaced or still held at destruction is
// forgotten, not deleted.
class SimpleMap {
public:
    explicit SimpleMap(bool allowDuplicates);
    virtual ~SimpleMap();
    SimpleMap(const SimpleMap&) = delete;
    SimpleMap& operator=(const SimpleMap&) = delete;

    // Without duplicates an existing entry of the key is dropped first; the new entry goes
    // to the end. Returns value.
    void* put(const std::string& key, void* value);
    // The value of the oldest entry with exactly this key, or null.
    void* get(const std::string& key) const;
    // The value at this position (0 is the oldest), or null.
    void* get(int index) const;
    // Takes out the oldest entry with this key and returns its value, or null.
    void* remove(const std::string& key);
    // Takes out the entry at this position and returns its value, or null.
    void* remove(int index);
    int size() const;

private:
    int indexOf(const std::string& key) const;
    bool isValid(int index) const;

    const bool allowDuplicates;
    std::vector<std::unique_ptr<SimpleEntry>> entries;
};
