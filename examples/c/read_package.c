/*
 * Reads a package made by mappack through libmappack, with the key from the
 * environment (MAPPACK_KEY or MAPPACK_KEY_FILE).
 *
 *   read_package PACKAGE            list the entries: kind, size, name
 *   read_package PACKAGE NAME       write the entry's bytes to standard output
 *   read_package -n PACKAGE [NAME]  the same, opened without verification
 *
 * Exit status: 0 success, 1 refused or not found, 2 any other failure.
 */
#include <stdio.h>
#include <string.h>

#include <mappack.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

/* A wipe the compiler cannot drop as a dead store. */
static void wipe(void *p, size_t n)
{
    volatile unsigned char *v = p;
    while (n--)
        *v++ = 0;
}

static int status_of(int rc)
{
    return rc == MAPPACK_REFUSED || rc == MAPPACK_NOT_FOUND ? 1 : 2;
}

static int list(const mappack_package *pkg)
{
    size_t i;
    for (i = 0; i < mappack_count(pkg); i++) {
        mappack_entry e;
        if (mappack_entry_at(pkg, i, &e) != MAPPACK_OK)
            return 2;
        printf("%c %llu %s\n", e.is_dir ? 'd' : 'f', (unsigned long long)e.size, e.name);
    }
    return 0;
}

static int cat(const mappack_package *pkg, const char *name)
{
    static char buf[1 << 16];
    char msg[256];
    size_t index, done;
    uint64_t offset = 0;
    int rc = mappack_find(pkg, name, &index);

    if (rc != MAPPACK_OK) {
        fprintf(stderr, "read_package: %s: no such entry\n", name);
        return status_of(rc);
    }
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    do {
        rc = mappack_read(pkg, index, offset, buf, sizeof buf, &done, msg, sizeof msg);
        if (rc != MAPPACK_OK) {
            fprintf(stderr, "read_package: %s\n", msg);
            return status_of(rc);
        }
        if (fwrite(buf, 1, done, stdout) != done)
            return 2;
        offset += done;
    } while (done > 0);
    return fflush(stdout) == 0 ? 0 : 2;
}

int main(int argc, char **argv)
{
    uint8_t key[32];
    char msg[256];
    mappack_package *pkg;
    unsigned flags = 0;
    int rc, arg = 1;

    if (argc > 1 && strcmp(argv[1], "-n") == 0) {
        flags = MAPPACK_OPEN_NO_VERIFY;
        arg++;
    }
    if (argc - arg < 1 || argc - arg > 2) {
        fprintf(stderr, "usage: read_package [-n] PACKAGE [NAME]   (libmappack %s)\n", mappack_version());
        return 2;
    }
    rc = mappack_key_from_env(key, msg, sizeof msg);
    if (rc == MAPPACK_OK)
        rc = mappack_open(argv[arg], key, flags, &pkg, msg, sizeof msg);
    wipe(key, sizeof key);
    if (rc != MAPPACK_OK) {
        fprintf(stderr, "read_package: %s\n", msg);
        return status_of(rc);
    }
    rc = argc - arg == 2 ? cat(pkg, argv[arg + 1]) : list(pkg);
    mappack_close(pkg);
    return rc;
}
