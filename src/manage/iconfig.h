// The document interface: one configuration file's values in memory.
#ifndef CFG_MANAGE_ICONFIG_H_
#define CFG_MANAGE_ICONFIG_H_

#include "cfg.h"

struct IConfig {
  // Makes path (at most 255 bytes) the document's file and reads it; 0, or -1000.
  virtual int Load(const char* path) = 0;
  // Replaces the entries with those of text (nullptr is the empty text); 0.
  virtual int Parse(const char* text) = 0;
  // Writes a modified document to path, or to its own path for nullptr; 0, or -1000.
  virtual int Save(const char* path) = 0;
  // Stores value (an empty value erases the key); 0, or -1000.
  virtual int SetString(const char* section, const char* key, const char* value) = 0;
  // The value buffer, for reading only, or nullptr.
  virtual const char* GetValue(const char* section, const char* key) = 0;
  // Copies the value into 256 bytes; 0, -1000 for a null buffer, -986 when absent.
  virtual int GetString(const char* section, const char* key, char* value) = 0;
  virtual int SetInt(const char* section, const char* key, int value) = 0;
  // 0 when absent.
  virtual int GetInt(const char* section, const char* key) = 0;
  virtual int SetDouble(const char* section, const char* key, double value) = 0;
  // 0.0 when absent.
  virtual double GetDouble(const char* section, const char* key) = 0;
  // Fills at most capacity records, sorted; returns the number of entries.
  virtual int GetList(CfgListRecord* records, int capacity) = 0;
  virtual ~IConfig() = default;
};

#endif  // CFG_MANAGE_ICONFIG_H_
