/*
 * libmappack: reading packages made by mappack, in place and at random.
 *
 * A package is a zip archive of stored entries sealed with AES-256-GCM. The
 * library opens one, checks it, keeps the file open and indexes its entries;
 * any range of any entry is then decrypted on demand, straight into the
 * caller's buffer. Nothing is written anywhere, except by
 * mappack_apply_patch (since 1.3), which writes the package it rebuilds.
 *
 * Statuses: every function that can fail returns one of the MAPPACK_ values
 * and, where it takes msg and msg_size, writes one line saying why into msg
 * (always NUL-terminated, cut to msg_size; msg may be NULL). Messages never
 * hold key material.
 *
 * mappack_count, mappack_entry_at, mappack_find and mappack_md5 take no msg;
 * mappack_entry_count, mappack_entry_info_at, mappack_find_entry and
 * mappack_package_md5 do the same and say why they failed.
 *
 * Threads: a handle may be read from any number of threads at once (every
 * function that takes a const mappack_package *); no lock is held while a
 * read waits for the file. mappack_close must not race with anything else
 * on the same handle.
 *
 * Memory: a handle holds about the entries' names plus 80 bytes per entry,
 * and after a verified open 2 MiB per GiB of package for the tags its reads
 * are held to, and up to 1 MiB of buffers for the threads that read. While
 * mappack_open runs it also holds the central directory (the names again,
 * plus some 60 bytes per entry) and a few MiB of buffers, whatever the
 * package's size.
 */
#ifndef MAPPACK_H
#define MAPPACK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(MAPPACK_BUILDING)
#    define MAPPACK_API __declspec(dllexport)
#  elif defined(MAPPACK_STATIC)
#    define MAPPACK_API
#  else
#    define MAPPACK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) && defined(MAPPACK_BUILDING)
#  define MAPPACK_API __attribute__((visibility("default")))
#else
#  define MAPPACK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MAPPACK_OK         0
#define MAPPACK_REFUSED    1  /* not a package, wrong key, damaged, an archive that lies */
#define MAPPACK_ERROR      2  /* cannot read, out of memory, bad key setting, bad argument */
#define MAPPACK_NOT_FOUND  3
#define MAPPACK_CANCELLED  4  /* the open's progress callback asked it to stop */

/*
 * The version of this header as a number, major * 1000000 + minor * 1000 +
 * patch; mappack_version_number gives the library's, which may be newer.
 */
#define MAPPACK_VERSION_NUMBER 1003000

/*
 * Skip the whole-package check. mappack_open then reads only the end records
 * and the central directory, and each entry's local header when the entry is
 * first read; the authentication tag and the MD5 are never computed. Nothing
 * read is then authenticated: whoever can write the file can change what the
 * names, sizes and bytes read back are (not where they are read from: every
 * read stays within its entry's records, which are checked as without the
 * flag). A wrong key shows as a damaged archive. Meant for a package that
 * was opened with verification once, at installation, and has been kept
 * where nobody else can write it since.
 */
#define MAPPACK_OPEN_NO_VERIFY 1u

typedef struct mappack_package mappack_package;

typedef struct mappack_entry {
    const char *name;   /* as stored, NUL-terminated; valid until mappack_close */
    int is_dir;         /* 1 for a directory (name ending in "/"), 0 for a file */
    uint64_t size;      /* bytes of data; 0 for a directory */
    uint32_t crc32;     /* the archive's CRC-32 of the entry's bytes */
    uint32_t mode;      /* permission bits extraction gives, 0777 at most */
    int64_t mtime;      /* last write, seconds since 1970-01-01 UTC */
} mappack_entry;

/* The library's version, "1.3.0". */
MAPPACK_API const char *mappack_version(void);

/* The library's version as a number, as MAPPACK_VERSION_NUMBER spells it. */
MAPPACK_API int mappack_version_number(void);

/*
 * The key from the environment, by the programs' rules: exactly one of
 * MAPPACK_KEY (64 hexadecimal digits) and MAPPACK_KEY_FILE (the path of a
 * file of 32 raw bytes, or of 64 hexadecimal digits and at most one line
 * break). MAPPACK_ERROR when neither or both are set, or the setting is
 * malformed or unreadable; msg names the setting. The environment is left
 * as it is (the programs wipe MAPPACK_KEY after reading it); the caller
 * should wipe key once it is done with it.
 */
MAPPACK_API int mappack_key_from_env(uint8_t key[32], char *msg, size_t msg_size);

/*
 * Opens the package at path (UTF-8 on Windows too) with the 32-byte key.
 *
 * Without flags the whole package is read once, as `mappack-open -t` reads
 * it: the signature, the AES-256-GCM tag, every zip record and every
 * entry's CRC-32, and the rules for what mappack never writes (names that
 * would be refused on extraction, the same name twice, names that land in
 * one place on this host, links and special files, extra fields that give
 * other readers another name). That is one read of the file, decrypted and
 * checked as it goes, which costs less than computing its MD5 (which it
 * does not do; see mappack_md5). As it goes it keeps an 8-byte tag (GMAC)
 * of every 4 KiB block of the file, under a random key of the handle's own
 * that nothing in the file or the package's key tells. On success *pkg holds a handle that keeps
 * the file open; otherwise *pkg is NULL, MAPPACK_REFUSED says the package
 * was refused and MAPPACK_ERROR that it could not be read. The handle keeps
 * a copy of the key, wiped by mappack_close.
 *
 * What a handle guarantees after a verified open: reads return only bytes
 * that the open authenticated, whatever happens to the file afterwards. A
 * package replaced by renaming another file over it (as mappack replaces
 * its output) leaves an open handle reading the old file, which stays
 * valid. On Windows nobody can open the file for writing while a handle
 * holds it, and a rename over it may be refused. Elsewhere, a read reads
 * the 4 KiB blocks it touches whole and holds each to its tag before it
 * decrypts anything into the caller's buffer: bytes changed in place after
 * the open (another package sealed with the same key, a flipped bit, a file
 * cut short) make every read that touches a changed block fail with
 * MAPPACK_REFUSED, and reads of blocks left alone go on. Open the package
 * again to check it again.
 *
 * With MAPPACK_OPEN_NO_VERIFY nothing is authenticated and no tags are kept:
 * reads are held only to the file as it is when they read it (an entry's
 * local header to its central record, a read of a whole entry to its
 * CRC-32), and whoever can write the file decides the bytes read back,
 * within the entry's bounds.
 */
MAPPACK_API int mappack_open(const char *path, const uint8_t key[32], unsigned flags,
                             mappack_package **pkg, char *msg, size_t msg_size);

/* Closes the file and frees the handle; NULL is ignored. */
MAPPACK_API void mappack_close(mappack_package *pkg);

/* How many entries; the root directory "./" is one of them. */
MAPPACK_API size_t mappack_count(const mappack_package *pkg);

/*
 * Entry index, in archive order (0 <= index < mappack_count): MAPPACK_ERROR
 * for an index out of range. mode is the permission bits extraction gives
 * (0777 at most): the stored Unix mode, else from the MS-DOS read-only bit.
 * mtime is the extended timestamp (its low 32 bits, placed before 1970 or
 * after 2106 where the entry's MS-DOS time and date say so), else the MS-DOS
 * time read as UTC.
 */
MAPPACK_API int mappack_entry_at(const mappack_package *pkg, size_t index, mappack_entry *entry);

/*
 * The index of the entry named name, as stored, "/" and "\" matching each
 * other (packages made on Windows store "\"); a directory is named with its
 * trailing "/", the root is "./". A look-up in the index, not a scan.
 * MAPPACK_NOT_FOUND when no entry has the name.
 */
MAPPACK_API int mappack_find(const mappack_package *pkg, const char *name, size_t *index);

/*
 * Decrypts up to len bytes of entry index from offset into buf: *done is
 * min(len, size - offset), 0 at or past the end of the entry (done may be
 * NULL). After a verified open the blocks the read touches are read whole
 * and held to the open's tags first: MAPPACK_REFUSED when one no longer
 * matches (the file changed, was cut short). Without verification only the
 * bytes asked for are read and decrypted. A read of a whole entry (offset 0,
 * len at least its size) is also checked against its CRC-32:
 * MAPPACK_REFUSED if they differ. MAPPACK_REFUSED too when, opened with
 * MAPPACK_OPEN_NO_VERIFY, the entry's local header does not agree with its
 * central record. MAPPACK_ERROR when the file cannot be read or ends early
 * (unverified), or for a bad argument. On failure *done is 0 and buf holds
 * zeros where the read would have put bytes, never bytes nobody checked.
 */
MAPPACK_API int mappack_read(const mappack_package *pkg, size_t index, uint64_t offset,
                             void *buf, size_t len, size_t *done, char *msg, size_t msg_size);

/*
 * The package's MD5, the digest the packager printed. Verification does not
 * need it (the tag vouches for the package), so it is computed the first
 * time it is asked for: one more read of the whole file, about what md5sum
 * takes. After a verified open each block is held to the open's tags on
 * the way, so it is the digest of the package the open checked, or all
 * zeros if the file no longer holds it. With MAPPACK_OPEN_NO_VERIFY it is
 * the digest of the file as it is then, which nothing has authenticated.
 * All zeros if the file cannot be read. Deprecated: mappack_package_md5
 * says why it failed.
 */
MAPPACK_API void mappack_md5(const mappack_package *pkg, uint8_t md5[16]);

/*
 * Added in 1.1. What follows grows without breaking callers built against an
 * older header: entries are described through a struct whose size the caller
 * passes, and opens take an options object that only setters reach.
 */

/* As mappack_count, into *count; MAPPACK_ERROR for a NULL argument. */
MAPPACK_API int mappack_entry_count(const mappack_package *pkg, size_t *count, char *msg, size_t msg_size);

/*
 * An entry as mappack_entry_at gives it. Fields added later go at the end;
 * a caller passes sizeof(mappack_entry_info) as it was built with.
 */
typedef struct mappack_entry_info {
    const char *name;   /* as stored, NUL-terminated; valid until mappack_close */
    int is_dir;         /* 1 for a directory (name ending in "/"), 0 for a file */
    uint64_t size;      /* bytes of data; 0 for a directory */
    uint32_t crc32;     /* the archive's CRC-32 of the entry's bytes */
    uint32_t mode;      /* permission bits extraction gives, 0777 at most */
    int64_t mtime;      /* last write, seconds since 1970-01-01 UTC */
} mappack_entry_info;

/*
 * Fills the first info_size bytes of *info with entry index, as
 * mappack_entry_at describes it; bytes past what this library knows of the
 * struct (fields of a newer header) are set to 0, and nothing past
 * info_size is touched. MAPPACK_ERROR for an index out of range, a NULL
 * argument or an info_size smaller than the struct of 1.1; *info is then
 * left alone.
 */
MAPPACK_API int mappack_entry_info_at(const mappack_package *pkg, size_t index, mappack_entry_info *info,
                                      size_t info_size, char *msg, size_t msg_size);

/*
 * As mappack_find (index may be NULL); MAPPACK_NOT_FOUND names the name in
 * msg, MAPPACK_ERROR is a NULL argument.
 */
MAPPACK_API int mappack_find_entry(const mappack_package *pkg, const char *name, size_t *index, char *msg,
                                   size_t msg_size);

/*
 * The package's MD5, as mappack_md5 gives it, but a failure says so:
 * MAPPACK_REFUSED when the file no longer holds what a verified open
 * checked, MAPPACK_ERROR when it cannot be read; md5 is then all zeros. No
 * lock is held while the file is read: threads that ask for the first time
 * at once each read it, and the first to finish keeps the digest for the
 * rest. mappack_md5 is deprecated in its favour.
 */
MAPPACK_API int mappack_package_md5(const mappack_package *pkg, uint8_t md5[16], char *msg, size_t msg_size);

/*
 * Called as a verifying open reads the file: done bytes of total (the
 * file's size), first with done 0, last with done == total, done never
 * going back. Returning non-zero cancels the open. Runs on the thread that
 * called the open; must not use the handle being opened (there is none yet).
 */
typedef int (*mappack_progress_fn)(uint64_t done, uint64_t total, void *user);

/*
 * Options for mappack_open_with, set one by one; an option nobody sets keeps
 * mappack_open's default. NULL when out of memory. An options object may be
 * used for any number of opens, not by two threads while one sets it.
 */
typedef struct mappack_open_options mappack_open_options;
MAPPACK_API mappack_open_options *mappack_open_options_new(void);
/* NULL is ignored. */
MAPPACK_API void mappack_open_options_free(mappack_open_options *opts);
/* mappack_open's flags; mappack_open_with refuses unknown ones. */
MAPPACK_API void mappack_open_options_set_flags(mappack_open_options *opts, unsigned flags);
/* The progress callback and what it is passed as user; NULL for none. */
MAPPACK_API void mappack_open_options_set_progress(mappack_open_options *opts, mappack_progress_fn progress,
                                                   void *user);

/*
 * Since 1.2. Requires of every open with these options a minisign signature
 * beside the package (its path with ".minisig" added), prehashed (minisign's
 * default), made by the key in the minisign public key file
 * public_key_file, or by any other key added so; checked in the open's one
 * pass, before it succeeds. The files are read by each open. When the
 * signature's trusted comment names an md5 field, it must be the package's
 * MD5. A missing signature, one by a key not added, one that does not
 * verify, a legacy one and a wrong md5 fail the open with MAPPACK_REFUSED;
 * a key file that cannot be read or parsed with MAPPACK_ERROR, as does
 * MAPPACK_OPEN_NO_VERIFY with a key. MAPPACK_OK, or MAPPACK_ERROR when an
 * argument is NULL or empty or memory runs out.
 */
MAPPACK_API int mappack_open_options_add_trusted_key(mappack_open_options *opts, const char *public_key_file);
/*
 * Since 1.2. With a trusted key: refuse (MAPPACK_REFUSED) a signature whose
 * trusted comment names a release field lower than release, or none; 0, the
 * default: no release asked for.
 */
MAPPACK_API void mappack_open_options_set_min_release(mappack_open_options *opts, uint64_t release);

/*
 * mappack_open with options (NULL: the defaults). The progress callback is
 * called only by a verifying open (MAPPACK_OPEN_NO_VERIFY reads too little
 * to report). When it cancels, the open stops at once with
 * MAPPACK_CANCELLED, msg says so and *pkg is NULL: the file is closed and
 * nothing is kept.
 */
MAPPACK_API int mappack_open_with(const char *path, const uint8_t key[32], const mappack_open_options *opts,
                                  mappack_package **pkg, char *msg, size_t msg_size);

/*
 * Since 1.3. For mappack_apply_patch: also hold the rebuilt package to the
 * MD5 the patch records (its tag already names its bytes under the key);
 * costs the MD5 of the target. mappack_open and mappack_open_with refuse it.
 */
#define MAPPACK_APPLY_CHECK_MD5 2u

/*
 * Since 1.3. Rebuilds, byte for byte, the package a patch was made for (the
 * target) from the package at base_path (the base) and the patch at
 * patch_path, both sealed with key, and puts it at out_path, or over the
 * base when out_path is NULL (neither out_path nor, for a patch that carries
 * a signature, out_path.minisig may be the patch, by any name: MAPPACK_ERROR,
 * nothing written). The patch is verified as a package first; the
 * base's size, nonce and tag must be the ones the patch records, or it is
 * refused before anything is written, with msg naming both. The target is
 * written to a temporary beside the output, with room for all of it set
 * aside first, sealed under the target's nonce as it is rebuilt, while the
 * whole base is held to its own tag; its tag (and with
 * MAPPACK_APPLY_CHECK_MD5 its MD5) is compared with the patch's record, and
 * only then is it synced and renamed into place. Where the patch carries the
 * target's signature, it is written beside the output (out_path.minisig)
 * after the package; with trusted keys in opts, the signature must be there
 * and verify on the rebuilt bytes (and name the lowest release asked for)
 * before the rename. Any failure leaves the base and the output as they were
 * and nothing beside them.
 *
 * opts may be NULL. Of its settings, the flags may be MAPPACK_APPLY_CHECK_MD5
 * (MAPPACK_OPEN_NO_VERIFY is refused: a patch is always verified); the
 * progress callback is told the target's bytes written of its size, first
 * 0, last the size, and a non-zero return cancels the apply
 * (MAPPACK_CANCELLED); trusted keys and the lowest release as for
 * mappack_open_with. Memory stays a few tens of MiB whatever the sizes.
 *
 * MAPPACK_OK; MAPPACK_REFUSED for a patch or base that does not hold (not a
 * patch, the wrong key, damaged, another base, a rebuilt target that is not
 * the recorded one, a signature refused); MAPPACK_ERROR for what cannot be
 * read or written (a full disk), bad arguments and unreadable key files.
 */
MAPPACK_API int mappack_apply_patch(const char *base_path, const char *patch_path, const char *out_path,
                                    const uint8_t key[32], const mappack_open_options *opts, char *msg,
                                    size_t msg_size);

#ifdef __cplusplus
}
#endif

#endif /* MAPPACK_H */
