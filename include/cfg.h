/*
 * cfg: settings for the processes of a product.
 *
 * The library keeps two documents in memory while it is initialised: the system configuration
 * ("data/sys.cfg" under the current folder) and the work configuration (the file named by the
 * key config/path of the system configuration, by default "data/work.cfg"). Values are strings
 * of 1 to 255 bytes stored by section and key; they are read and written as strings, 32-bit
 * integers or doubles. Documents of the caller's own are made with create_iconfig.
 *
 * Contract:
 *  - Every function returns a result code (CFG_OK or a negative CFG_ERR_*) unless its comment
 *    says it returns a value, a count or a pointer. Nothing is thrown.
 *  - Strings are zero-terminated bytes. Buffers that receive a value or a path hold 256 bytes.
 *  - Pointers returned by get_cfg, get_sys_cfg and get_log_path point into the library's memory;
 *    the caller reads them and never frees them. A stored value's pointer stays valid until the
 *    key is erased, its document is reloaded or the library is deinitialised.
 *  - cfg_init must return before any other call; every other call must return before cfg_deinit.
 *  - Any thread may call; the documents and the managed files serialise themselves.
 */
#ifndef CFG_H_
#define CFG_H_

#if defined(_WIN32)
#if defined(CFG_BUILDING)
#define CFG_API __declspec(dllexport)
#elif defined(CFG_STATIC)
#define CFG_API
#else
#define CFG_API __declspec(dllimport)
#endif
#else
#define CFG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define CFG_NOEXCEPT noexcept
#else
#define CFG_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define CFG_OK 0                  /* success */
#define CFG_ERR_PARAM (-1000)     /* missing, empty, over-long or refused argument */
#define CFG_ERR_NOT_INIT (-996)   /* the library is not initialised */
#define CFG_ERR_NO_REMOTE (-992)  /* the remote-call library cannot unpack arguments */
#define CFG_ERR_NOT_FOUND (-986)  /* value or managed file not present */
#define CFG_ERR_OPEN_WRITE (-982) /* a managed file cannot be opened for a write */
#define CFG_ERR_OPEN_READ (-981)  /* a managed file cannot be opened for a read */
#define CFG_ERR_TOO_LARGE (-980)  /* a managed file too large for one remote reply */
#define CFG_ERR_TOO_MANY (-979)   /* as many managed files are open as the library keeps */

/* One key of a document: its section and key, each zero-terminated. */
typedef struct CfgListRecord {
  char section[128];
  char key[128];
} CfgListRecord;

#ifdef __cplusplus
static_assert(sizeof(CfgListRecord) == 256, "CfgListRecord is 256 bytes");
#else
typedef char cfg_list_record_is_256_bytes[sizeof(CfgListRecord) == 256 ? 1 : -1];
#endif

/* A document of the caller's own; opaque. */
typedef struct IConfig IConfig;

/* ---- Lifecycle ---- */

/* Reads both documents and starts the library. Always CFG_OK; a second call changes nothing. */
CFG_API int cfg_init(void) CFG_NOEXCEPT;
/* Writes back modified documents, closes managed files and stops the library. Always CFG_OK. */
CFG_API int cfg_deinit(void) CFG_NOEXCEPT;
/* Makes path (at most 255 bytes) the work configuration's file, records it as config/path in
 * the system configuration and reads it. An unreadable file keeps the current values. */
CFG_API int cfg_load(const char* path) CFG_NOEXCEPT;
/* Writes each standing document that was modified since it was read or saved. */
CFG_API int save_cfg_file(void) CFG_NOEXCEPT;

/* ---- Work configuration ----
 * modify_* with an empty value erases the key. Section and key together hold at most 126
 * bytes; a section holds no "/". */
CFG_API int modify_cfg(const char* section, const char* key, const char* value) CFG_NOEXCEPT;
/* The stored value, or NULL when absent (and before cfg_init). */
CFG_API const char* get_cfg(const char* section, const char* key) CFG_NOEXCEPT;
/* Copies the value into value (256 bytes); CFG_ERR_NOT_FOUND when absent. */
CFG_API int get_cfgs(const char* section, const char* key, char* value) CFG_NOEXCEPT;
CFG_API int modify_cfg_int(const char* section, const char* key, int value) CFG_NOEXCEPT;
/* The value converted as atoi does; 0 when absent. */
CFG_API int get_cfg_int(const char* section, const char* key) CFG_NOEXCEPT;
/* Stores the value with eight decimals. */
CFG_API int modify_cfg_double(const char* section, const char* key, double value) CFG_NOEXCEPT;
/* The value converted as atof does; 0.0 when absent. */
CFG_API double get_cfg_double(const char* section, const char* key) CFG_NOEXCEPT;
/* Fills at most capacity records, sorted by section then key (bytewise), and returns the
 * number of keys; records may be NULL to measure. */
CFG_API int get_cfg_list(CfgListRecord* records, int capacity) CFG_NOEXCEPT;

/* ---- System configuration: the same on the system document ---- */
CFG_API int modify_sys_cfg(const char* section, const char* key, const char* value) CFG_NOEXCEPT;
CFG_API const char* get_sys_cfg(const char* section, const char* key) CFG_NOEXCEPT;
CFG_API int get_sys_cfgs(const char* section, const char* key, char* value) CFG_NOEXCEPT;
CFG_API int modify_sys_cfg_int(const char* section, const char* key, int value) CFG_NOEXCEPT;
CFG_API int get_sys_cfg_int(const char* section, const char* key) CFG_NOEXCEPT;
CFG_API int modify_sys_cfg_double(const char* section, const char* key, double value) CFG_NOEXCEPT;
CFG_API double get_sys_cfg_double(const char* section, const char* key) CFG_NOEXCEPT;

/* ---- Log folder ---- */

/* log/path of the system configuration, else "<folder of the executable>/log" (created on
 * the first call). Never NULL; works before cfg_init. */
CFG_API const char* get_log_path(void) CFG_NOEXCEPT;
/* Copies get_log_path() into path (256 bytes). */
CFG_API int get_log_paths(char* path) CFG_NOEXCEPT;
/* Stores an existing folder as log/path, unchanged; CFG_ERR_PARAM when nothing is there. */
CFG_API int set_log_path(const char* path) CFG_NOEXCEPT;

/* ---- Documents of the caller's own ----
 * A handle belongs to the caller until release_iconfig, which writes a modified document back
 * to the path it was loaded from. A NULL handle gives CFG_ERR_PARAM (0 or 0.0 for the getters
 * of numbers). */
CFG_API int create_iconfig(IConfig** handle) CFG_NOEXCEPT;
CFG_API int release_iconfig(IConfig* handle) CFG_NOEXCEPT;
/* Reads the file at path (created empty when missing); a file that cannot be opened keeps the
 * current values. */
CFG_API int IConfig_Load(IConfig* h, const char* path) CFG_NOEXCEPT;
/* Replaces the document's values with those of text (NULL is the empty text). */
CFG_API int IConfig_Parse(IConfig* h, const char* text) CFG_NOEXCEPT;
/* Writes the document to path, or to its own path when path is NULL, if it was modified. The
 * file is replaced whole or not at all. */
CFG_API int IConfig_Save(IConfig* h, const char* path) CFG_NOEXCEPT;
CFG_API int IConfig_SetString(IConfig* h, const char* section, const char* key,
                              const char* value) CFG_NOEXCEPT;
CFG_API int IConfig_GetString(IConfig* h, const char* section, const char* key,
                              char* value) CFG_NOEXCEPT;
CFG_API int IConfig_SetInt(IConfig* h, const char* section, const char* key,
                           int value) CFG_NOEXCEPT;
CFG_API int IConfig_GetInt(IConfig* h, const char* section, const char* key) CFG_NOEXCEPT;
CFG_API int IConfig_SetDouble(IConfig* h, const char* section, const char* key,
                              double value) CFG_NOEXCEPT;
CFG_API double IConfig_GetDouble(IConfig* h, const char* section, const char* key) CFG_NOEXCEPT;
/* The number of keys; records is not written. */
CFG_API int IConfig_GetList(IConfig* h, CfgListRecord* records) CFG_NOEXCEPT;

/* ---- Managed files: named files below the log folder that stay open between calls ----
 * Names hold 1 to 127 bytes and may name sub-folders ("sub/today.log" or "sub\\today.log");
 * names that would leave the log folder are refused. A negative position is the file's current
 * position; a position past the end appends. */
CFG_API int files_write(const char* name, const char* format, ...) CFG_NOEXCEPT;
CFG_API int files_writes(const char* name, const char* text, int position) CFG_NOEXCEPT;
/* Reads from position to the end into buffer (no terminator added) and returns the count;
 * with a NULL buffer returns the file's length. */
CFG_API int files_read(const char* name, char* buffer, int position) CFG_NOEXCEPT;
/* Closes one managed file, or all of them when name is NULL. */
CFG_API int files_close(const char* name) CFG_NOEXCEPT;
/* Flushes the file and, when destination is given, copies it there. */
CFG_API int files_save(const char* name, const char* destination) CFG_NOEXCEPT;
/* Writes the open names, each followed by a zero byte, and returns the list's size plus one
 * (0 when none is open); buffer may be NULL to measure. */
CFG_API int files_get_list(char* buffer) CFG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CFG_H_ */
