// The document interface: one configuration file's values in memory.
#ifndef CFG_MANAGE_ICONFIG_H_
#define CFG_MANAGE_ICONFIG_H_

#include "cfg.h"

struct IConfig {
  // Nothing throws: a lack of memory is a failure result like any other.
  // Makes path (at most 255 bytes) the document's file and reads it; 0, or -1000.
  virtual int Load(const char* path) noexcept = 0;
  // Replaces the entries with those of text (nullptr is the empty text); 0, or -1000 (the
  // entries unchanged) when memory ran out.
  virtual int Parse(const char* text) noexcept = 0;
  // Writes a modified document to path, or to its own path for nullptr; 0, or -1000.
  virtual int Save(const char* path) noexcept = 0;
  // Stores value (an empty value erases the key); 0, or -1000 for names that would not read back
  // from the file as themselves, a value too long or with a line end, or a lack of memory.
  virtual int SetString(const char* section, const char* key, const char* value) noexcept = 0;
  // The value buffer, for reading only, or nullptr.
  virtual const char* GetValue(const char* section, const char* key) noexcept = 0;
  // Copies the value into 256 bytes; 0, -1000 for a null buffer, -986 when absent.
  virtual int GetString(const char* section, const char* key, char* value) noexcept = 0;
  virtual int SetInt(const char* section, const char* key, int value) noexcept = 0;
  // 0 when absent.
  virtual int GetInt(const char* section, const char* key) noexcept = 0;
  virtual int SetDouble(const char* section, const char* key, double value) noexcept = 0;
  // 0.0 when absent.
  virtual double GetDouble(const char* section, const char* key) noexcept = 0;
  // Fills at most capacity records, sorted; returns the number of entries, or -1000 when memory
  // ran out.
  virtual int GetList(CfgListRecord* records, int capacity) noexcept = 0;
  virtual ~IConfig() = default;
};

#endif  // CFG_MANAGE_ICONFIG_H_
