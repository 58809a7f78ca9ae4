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
 *    says it returns a value, a count or a pointer. Nothing is thrown: a lack of memory is
 *    reported like any other failure, and leaves what the call would have changed as it was.
 *  - A call that returns CFG_OK has done what it says, and what it stored reads back as itself,
 *    also from the file after a save and a new start.
 *  - Strings are zero-terminated bytes. Buffers that receive a value or a path hold 256 bytes.
 *  - Pointers returned by get_cfg, get_sys_cfg and get_log_path point into the library's memory;
 *    the caller reads them and never frees them. A stored value's pointer stays valid until the
 *    key is erased, its document is reloaded or the library is deinitialised; a change of the
 *    same key rewrites the text behind it, also while another thread reads it. Threads that may
 *    race a change use the copying functions (get_cfgs, get_sys_cfgs, get_log_paths).
 *  - cfg_init must return before any other call; every other call must return before cfg_deinit.
 *  - Any thread may call; the documents and the managed files serialise themselves. A save
 *    writes the entries as they stand when it starts; readers do not wait for its disk work, and
 *    a change made while it runs stays marked for the next save. A log library may call any
 *    function from its messages: no lock of the library is held while it is called.
 *  - fork: the child of a process whose other threads are using the library (on POSIX systems)
 *    finds it usable and may call every function. It serves no remote procedures, and its
 *    cfg_deinit leaves the remote-call library, whose threads stayed in the parent, untouched.
 *    A log library in use must itself be safe across a fork (the one shipped beside cfg is).
 *  - On Windows cfg.dll imports varnak.dll: a program that loads cfg.dll from another folder
 *    loads it with LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH), so that varnak.dll
 *    is found beside it, or puts that folder on the DLL search path; cfg.dll itself looks for
 *    wendle.dll and tramelo.dll in its own folder first and never in the current folder.
 *
 * Names and values. A section and a key together hold at most 126 bytes; a value 1 to 255 bytes
 * (an empty value erases the key). What the file could not carry back is refused with
 * CFG_ERR_PARAM and changes nothing: a section or key with a space at either end, or holding a
 * line end or "/"; a section holding "[" or "]"; a key holding "=" or beginning with "["; a value
 * holding a line end. Doubles are written with eight decimals and a "." where that text fits a
 * value and reads back within a millionth of the value, else (which only values below 0.005 or
 * beyond about 1e245 in magnitude meet) as the shortest text that reads back exactly ("1e-09",
 * "1e+300"); they are read with a ".", whatever locale the process set.
 *
 * Shared files. A document's save of its own file (save_cfg_file, IConfig_Save with NULL or its
 * own path, the write-back at cfg_deinit or release_iconfig) holds a lock of the file's folder
 * (on Windows a mutex of the session named after the file) while it checks and writes the file;
 * when another process wrote the file since this document read or wrote it, the file is read
 * again and the document's own changes since then are put on top, key by key, and the document
 * then holds that merged state. Nothing another process saved is lost, and a key erased here
 * stays erased. A save waits at most 10 seconds for another's, else it fails (the document stays
 * modified). IConfig_Save to any other path writes the document as it stands.
 *
 * Files. A document's file is read with read access only. A missing file in an existing folder
 * is created empty and the document is empty; a file in a missing folder, or one that is there
 * but cannot be read (no permission, no descriptor left, a folder or a pipe in its place, a read
 * error) leaves the document's values as they were, and the document is then never saved over
 * that file until a later read of it succeeds. A save writes the whole text to a new file beside
 * the target, flushes it and renames it over the target, so the file holds either its old or its
 * new text; hard links to the old file keep the old text. The new file keeps the old one's mode
 * and, where the saving user may give them, its owner and group; through a symbolic link the link's
 * target is replaced. A file the user may not write (a read-only file) is not replaced. Writing
 * back keeps every entry but nothing else: lines the reader ignored (comments, invalid headers
 * and the key lines after them, later duplicates) are not written. On Windows a file that another
 * program holds open without delete sharing (an editor, a scanner, an indexer) is read all the
 * same, and a save over it is tried again for about a second (ten tries) before it fails with the
 * file whole and the change kept for a later save. On Windows a path is read in the ANSI code
 * page, as the system's char functions read it, not as UTF-8: where that is 1252, the UTF-8 bytes
 * of "caf\u00e9.cfg" (C3 A9 for the accented letter) name "caf\u00c3\u00a9.cfg".
 *
 * Negative system error numbers. files_close and files_save (and files_read for a read error) can
 * pass on the system's own error number, negated; one that would read as a CFG_ERR_* code (from
 * -1000 to -979, which exist among Windows' numbers) is moved 65536 further down.
 *
 * Version. cfg_version.h, installed beside this header, defines CFG_VERSION_MAJOR,
 * CFG_VERSION_MINOR and CFG_VERSION_PATCH (integers, for #if) and CFG_VERSION (a string such as
 * "0.1.0"): the version of the library this header came with.
 */
#ifndef CFG_H_
#define CFG_H_

#include "cfg_version.h"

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

/* files_write takes a printf format: callers' compilers check its arguments. */
#if defined(__GNUC__) || defined(__clang__)
#define CFG_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define CFG_PRINTF_FORMAT(format_index, first_argument)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
/* CFG_ERR_PARAM: a missing, empty, over-long or refused argument; a document that was not
 * written; a lack of memory. */
#define CFG_OK 0                  /* success */
#define CFG_ERR_PARAM (-1000)     /* refused argument, document not written, no memory */
#define CFG_ERR_NOT_INIT (-996)   /* the library is not initialised */
#define CFG_ERR_NO_REMOTE (-992)  /* the remote-call library cannot unpack arguments */
#define CFG_ERR_NOT_FOUND (-986)  /* value or managed file not present */
#define CFG_ERR_OPEN_WRITE (-982) /* a managed file cannot be opened or written */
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

/* Starts the library: reads the system configuration and the work configuration it names (see
 * Files above; a file that cannot be read leaves its document empty). CFG_OK; a second call
 * changes nothing and reads nothing. CFG_ERR_PARAM when memory ran out, and the library then
 * stays uninitialised. */
CFG_API int cfg_init(void) CFG_NOEXCEPT;
/* Stops the library: closes the managed files, writes each modified document back to its file
 * (a document whose file cannot be written, or could not be read, keeps the file as it was and
 * logs why) and unbinds the log and remote-call libraries. A remote-call library that stays
 * loaded all the same (the process holds it otherwise, or on Windows once it has served) may go
 * on calling the remote procedures: they answer CFG_ERR_NOT_INIT, and the library then keeps
 * itself loaded until the process ends, so that unloading it does not leave them dangling.
 * Always CFG_OK, also when not initialised. */
CFG_API int cfg_deinit(void) CFG_NOEXCEPT;
/* Makes path (1 to 255 bytes) the work configuration's file, records it as config/path in the
 * system configuration and reads it; unsaved changes of the previous file are not written to it.
 * CFG_OK also when the file cannot be read: the work configuration then keeps its values and is
 * not saved over that file (see Files above). CFG_ERR_PARAM for NULL, "" or 256 bytes or more,
 * nothing changed; CFG_ERR_NOT_INIT. */
CFG_API int cfg_load(const char* path) CFG_NOEXCEPT;
/* Writes each standing document that was modified since it was read or saved. CFG_OK when every
 * modified document was written (or none was modified); CFG_ERR_PARAM when one could not be (its
 * file could not be read, is read-only, its folder is missing, the disk is full...): the other is
 * still written, and the one that failed stays marked, so a later call tries again.
 * CFG_ERR_NOT_INIT. */
CFG_API int save_cfg_file(void) CFG_NOEXCEPT;

/* ---- Work configuration ---- */

/* Sets section/key to value, or erases it for an empty value (erasing an absent key is CFG_OK).
 * CFG_ERR_PARAM, nothing changed, for a NULL or empty section or key, for a section and key of
 * more than 126 bytes together, a value of more than 255 bytes, a name or value that the file
 * could not carry back (see Names and values above), and a lack of memory. CFG_ERR_NOT_INIT. */
CFG_API int modify_cfg(const char* section, const char* key, const char* value) CFG_NOEXCEPT;
/* The stored value, or NULL when absent, for an unusable section or key, and before cfg_init.
 * The text may be rewritten by a concurrent change of the same key: use get_cfgs where another
 * thread may change it. */
CFG_API const char* get_cfg(const char* section, const char* key) CFG_NOEXCEPT;
/* Copies the value with its terminator into value (256 bytes). CFG_OK; CFG_ERR_NOT_FOUND when
 * absent or for an unusable section or key (value untouched); CFG_ERR_PARAM for a NULL value;
 * CFG_ERR_NOT_INIT. */
CFG_API int get_cfgs(const char* section, const char* key, char* value) CFG_NOEXCEPT;
/* Stores value in decimal; results as modify_cfg. */
CFG_API int modify_cfg_int(const char* section, const char* key, int value) CFG_NOEXCEPT;
/* The value converted as atoi does in the C locale (leading white space, a sign, digits up to the
 * first other byte), held to the range of int; 0 when absent and before cfg_init. */
CFG_API int get_cfg_int(const char* section, const char* key) CFG_NOEXCEPT;
/* Stores value with eight decimals and a "." ("2.50000000", "0.33333333", "-0.00000000") where
 * that text has at most 255 bytes and reads back within a relative 1e-6 of value; else the
 * shortest text that reads back as exactly value ("1e-09", "1.5e-08", "1e+246", "5e-324",
 * "1.7976931348623157e+308"). NaN is stored as "nan" or "-nan", the infinities as "inf" and
 * "-inf"; they read back as such. Results as modify_cfg: no value is refused for its size. */
CFG_API int modify_cfg_double(const char* section, const char* key, double value) CFG_NOEXCEPT;
/* The value converted as atof does in the C locale; 0.0 when absent and before cfg_init. */
CFG_API double get_cfg_double(const char* section, const char* key) CFG_NOEXCEPT;
/* Fills at most capacity records, sorted by section then key (bytewise, unsigned), and returns
 * the number of keys of the work configuration, which may be more than it filled; records may be
 * NULL (or capacity 0 or less) to measure. 0 before cfg_init; CFG_ERR_PARAM when memory ran
 * out. */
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

/* log/path of the system configuration, else "<folder of the executable>/log" (created on the
 * first call; "" when that path would not fit 255 bytes). Never NULL; works before cfg_init. The
 * text may be rewritten by a concurrent set_log_path: use get_log_paths where another thread may
 * change it. */
CFG_API const char* get_log_path(void) CFG_NOEXCEPT;
/* Copies get_log_path() with its terminator into path (256 bytes). CFG_OK; CFG_ERR_PARAM for a
 * NULL path. Works before cfg_init. */
CFG_API int get_log_paths(char* path) CFG_NOEXCEPT;
/* Stores path, unchanged, as log/path of the system configuration; managed files already open
 * stay where they are. CFG_OK; CFG_ERR_PARAM for NULL, a path where nothing is, or what
 * modify_sys_cfg refuses (256 bytes or more); CFG_ERR_NOT_INIT. */
CFG_API int set_log_path(const char* path) CFG_NOEXCEPT;

/* ---- Documents of the caller's own ----
 * A handle belongs to the caller until release_iconfig. Every IConfig_* function gives
 * CFG_ERR_PARAM for a NULL handle (0 or 0.0 for the getters of numbers); a handle that
 * create_iconfig did not give, or one already released, is the caller's error. */

/* Makes an empty document without a file and stores its handle in *handle. CFG_OK;
 * CFG_ERR_PARAM for a NULL handle or a lack of memory (*handle untouched). */
CFG_API int create_iconfig(IConfig** handle) CFG_NOEXCEPT;
/* Writes a modified document back to its own path (as IConfig_Save with NULL; a failure is only
 * logged) and destroys it. CFG_OK; CFG_ERR_PARAM for a NULL handle. No other call may run on the
 * document once this one is called. */
CFG_API int release_iconfig(IConfig* handle) CFG_NOEXCEPT;
/* Makes path (at most 255 bytes) the document's path and reads the file there (see Files above);
 * the modified mark stays as it was. CFG_OK, also when the file cannot be read: the document then
 * keeps its values and is not saved over that file. CFG_ERR_PARAM for a NULL path or one of 256
 * bytes or more, nothing changed. */
CFG_API int IConfig_Load(IConfig* h, const char* path) CFG_NOEXCEPT;
/* Replaces the document's values with those of text (NULL is the empty text; the text ends at
 * its first zero byte); the modified mark stays as it was. CFG_OK; CFG_ERR_PARAM when memory ran
 * out, the values unchanged. */
CFG_API int IConfig_Parse(IConfig* h, const char* text) CFG_NOEXCEPT;
/* Writes the document to path, or to its own path for NULL, if it was modified, and clears the
 * mark; an unmodified document writes nothing, to any path. CFG_OK when written or nothing was
 * to be written; CFG_ERR_PARAM, the file as it was and the mark kept, when it was not written:
 * its own file could not be read at the last read, the file is read-only or a folder, the folder
 * is missing or not writable, a write failed or memory ran out. The reason is logged at level 1.
 * A save to another path counts as a save: the document's own file is not written until the next
 * change. */
CFG_API int IConfig_Save(IConfig* h, const char* path) CFG_NOEXCEPT;
/* As modify_cfg on the document. */
CFG_API int IConfig_SetString(IConfig* h, const char* section, const char* key,
                              const char* value) CFG_NOEXCEPT;
/* As get_cfgs on the document. */
CFG_API int IConfig_GetString(IConfig* h, const char* section, const char* key,
                              char* value) CFG_NOEXCEPT;
/* As modify_cfg_int on the document. */
CFG_API int IConfig_SetInt(IConfig* h, const char* section, const char* key,
                           int value) CFG_NOEXCEPT;
/* As get_cfg_int on the document. */
CFG_API int IConfig_GetInt(IConfig* h, const char* section, const char* key) CFG_NOEXCEPT;
/* As modify_cfg_double on the document. */
CFG_API int IConfig_SetDouble(IConfig* h, const char* section, const char* key,
                              double value) CFG_NOEXCEPT;
/* As get_cfg_double on the document. */
CFG_API double IConfig_GetDouble(IConfig* h, const char* section, const char* key) CFG_NOEXCEPT;
/* The number of keys of the document; records is not written. */
CFG_API int IConfig_GetList(IConfig* h, CfgListRecord* records) CFG_NOEXCEPT;

/* ---- Managed files: named files below the log folder that stay open between calls ----
 * Names hold 1 to 127 bytes and may name sub-folders ("sub/today.log" or "sub\\today.log"), which
 * are made when missing; names that would leave the log folder (a leading separator, a ":", a
 * component of dots and spaces, but for a "." that another component follows) are refused.
 * Every spelling of a name is one entry and one file: "\\" and "/" both separate, repeated
 * separators count as one and "." components are dropped, so "s/a.log", "s//a.log", "s\\a.log"
 * and "./s/./a.log" are one name, normalised as "s/a.log"; on Windows letter case does not count
 * either (ASCII letters: "S/A.LOG" is "s/a.log" there), nor do the dots and spaces that end a
 * name, which Windows drops. The file is opened, and listed, by the normalised spelling of the
 * name that first opened it (on Windows with that spelling's letter case).
 * Below the log folder no symbolic link is followed and only regular files are opened. At most
 * 256 names are open at once. A file is opened on its first write or read, at its end, and stays
 * open, with its position, until files_close or cfg_deinit.
 * A negative position is the file's current position; a position past the end appends. Every
 * function gives CFG_ERR_NOT_INIT before cfg_init, but files_get_list, which gives 0. */

/* Formats like printf (at most 1023 bytes are kept) and writes the text at the current position.
 * CFG_OK; CFG_ERR_PARAM for a NULL name or format, an unusable name or an empty text;
 * CFG_ERR_OPEN_WRITE when the file cannot be opened or the write failed (a full disk: what was
 * written may stay); CFG_ERR_TOO_MANY when 256 names are open already. */
CFG_API int files_write(const char* name, const char* format, ...) CFG_NOEXCEPT
    CFG_PRINTF_FORMAT(2, 3);
/* Writes text at position, overwriting and extending. Results as files_write. */
CFG_API int files_writes(const char* name, const char* text, int position) CFG_NOEXCEPT;
/* Reads from position to the end into buffer (no terminator added) and returns the count, 0 when
 * position is at or past the end; with a NULL buffer it reads nothing and returns the file's
 * length from its start, whatever position is: a measure. A caller measures, then passes a buffer
 * of at least that length: a filling call writes at most as many bytes as the calling thread's
 * last measure of the name (in any spelling, since cfg_init) returned. When another thread made
 * the file grow in between, the fill gets the bytes from position on, up to that many (from 0:
 * exactly the bytes the measure counted), and leaves the position at the end of the file, as a
 * read of the whole rest does, so that a write at the current position appends and overwrites
 * nothing unread; the bytes left out are read after a new measure, at a position. A file that
 * shrank in between gives what is there. A measure bounds every fill of the name until the
 * thread's next measure of it; a thread keeps its measures of the 16 names it measured last. A
 * fill with no such measure reads the whole rest: the caller vouches for its buffer.
 * CFG_ERR_PARAM for an unusable name; CFG_ERR_OPEN_READ when the file cannot be opened or its
 * size read; CFG_ERR_TOO_MANY; a negative system error number (see above) for a failed read. */
CFG_API int files_read(const char* name, char* buffer, int position) CFG_NOEXCEPT;
/* Closes one managed file (its name in any spelling), or all of them when name is NULL (then
 * always CFG_OK). CFG_OK; CFG_ERR_PARAM for "" or a name of 128 bytes or more; CFG_ERR_NOT_FOUND
 * when it is not open (an unusable name never is); a negative system error number (see above)
 * when closing failed (the name is closed all the same). */
CFG_API int files_close(const char* name) CFG_NOEXCEPT;
/* Makes what was written to the file (its name in any spelling) reach the disk and, when
 * destination is given, copies the file there. CFG_OK; CFG_ERR_PARAM for a NULL or empty name, or
 * a destination that is "" or 128 bytes or more; CFG_ERR_NOT_FOUND when the name is not open; a
 * negative system error number (see above) when the flush or the copy failed (both are tried). */
CFG_API int files_save(const char* name, const char* destination) CFG_NOEXCEPT;
/* Writes the open names in their normalised spelling ("s/a.log"), each followed by a zero byte,
 * and returns the size of what it wrote plus one (0 when it wrote nothing); the byte after the
 * last name's zero byte is not written, so a caller that wants the list closed by an empty name
 * clears its buffer first. buffer may be NULL to measure: the whole list's size plus one. A
 * filling call writes no more than the calling thread's last measure (since cfg_init) returned,
 * less one byte: when names were opened between measuring and filling, it writes only the whole
 * names that fit there, in the list's order, and leaves the others out (a new measure makes room
 * for them). Names closed in between make the list shorter. Without such a measure it writes the
 * whole list: the caller vouches for its buffer. */
CFG_API int files_get_list(char* buffer) CFG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* CFG_H_ */
