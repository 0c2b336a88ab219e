/*
 * What bench/lib.sh times, through libmappack's C interface:
 *
 *   lib_bench open PACKAGE
 *       opens PACKAGE with verification; prints the peak RSS
 *   lib_bench md5 PACKAGE
 *       the same, then prints the package's MD5 (mappack_md5)
 *   lib_bench read PACKAGE NAME THREADS READS
 *       READS random 4 KiB reads of entry NAME spread over THREADS threads
 *       on one handle opened with verification (the open is not timed)
 *   lib_bench pread FILE THREADS READS
 *       the same number of random 4 KiB preads of the plain FILE
 *
 * read and pread print "reads/s N". The key comes from the environment.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mappack.h>

#define PIECE 4096

struct job {
    const mappack_package *pkg;
    size_t index;
    int fd;
    uint64_t size;
    long reads;
    unsigned seed;
    int failed;
};

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* xorshift: cheap, and the same offsets for both kinds of read. */
static uint64_t next(uint64_t *s)
{
    *s ^= *s << 13;
    *s ^= *s >> 7;
    *s ^= *s << 17;
    return *s;
}

static void *work(void *arg)
{
    struct job *j = arg;
    char buf[PIECE];
    uint64_t s = 0x9E3779B97F4A7C15ull ^ j->seed;
    long i;
    for (i = 0; i < j->reads; i++) {
        uint64_t offset = next(&s) % (j->size - PIECE);
        if (j->pkg) {
            size_t done = 0;
            if (mappack_read(j->pkg, j->index, offset, buf, PIECE, &done, NULL, 0) != MAPPACK_OK || done != PIECE) {
                j->failed = 1;
                break;
            }
        } else if (pread(j->fd, buf, PIECE, (off_t)offset) != PIECE) {
            j->failed = 1;
            break;
        }
    }
    return NULL;
}

static int run(const mappack_package *pkg, size_t index, int fd, uint64_t size, int threads, long reads)
{
    pthread_t tid[64];
    struct job jobs[64];
    double t0;
    int t, failed = 0;
    if (threads < 1 || threads > 64 || size <= PIECE) {
        fprintf(stderr, "lib_bench: 1 to 64 threads, and more than %d bytes to read from\n", PIECE);
        return 2;
    }
    t0 = now();
    for (t = 0; t < threads; t++) {
        jobs[t] = (struct job){pkg, index, fd, size, reads / threads, (unsigned)t + 1, 0};
        pthread_create(&tid[t], NULL, work, &jobs[t]);
    }
    for (t = 0; t < threads; t++) {
        pthread_join(tid[t], NULL);
        failed |= jobs[t].failed;
    }
    if (failed) {
        fprintf(stderr, "lib_bench: a read failed\n");
        return 2;
    }
    printf("reads/s %.0f\n", (double)(reads / threads * threads) / (now() - t0));
    return 0;
}

static mappack_package *open_package(const char *path)
{
    uint8_t key[32];
    char msg[256];
    mappack_package *pkg = NULL;
    if (mappack_key_from_env(key, msg, sizeof msg) != MAPPACK_OK ||
        mappack_open(path, key, 0, &pkg, msg, sizeof msg) != MAPPACK_OK)
        fprintf(stderr, "lib_bench: %s\n", msg);
    return pkg;
}

int main(int argc, char **argv)
{
    mappack_package *pkg;
    if (argc == 3 && (strcmp(argv[1], "open") == 0 || strcmp(argv[1], "md5") == 0)) {
        uint8_t md5[16];
        struct rusage ru;
        int i;
        if (!(pkg = open_package(argv[2])))
            return 1;
        getrusage(RUSAGE_SELF, &ru);
        printf("rss_kib %ld\n", ru.ru_maxrss);
        if (argv[1][0] == 'm') {
            mappack_md5(pkg, md5);
            printf("md5 ");
            for (i = 0; i < 16; i++)
                printf("%02x", md5[i]);
            printf("\n");
        }
        mappack_close(pkg);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "read") == 0) {
        size_t index;
        mappack_entry e;
        int status;
        if (!(pkg = open_package(argv[2])))
            return 1;
        if (mappack_find(pkg, argv[3], &index) != MAPPACK_OK || mappack_entry_at(pkg, index, &e) != MAPPACK_OK) {
            fprintf(stderr, "lib_bench: no entry %s\n", argv[3]);
            return 1;
        }
        status = run(pkg, index, -1, e.size, atoi(argv[4]), atol(argv[5]));
        mappack_close(pkg);
        return status;
    }
    if (argc == 5 && strcmp(argv[1], "pread") == 0) {
        struct stat st;
        int fd = open(argv[2], O_RDONLY);
        if (fd < 0 || fstat(fd, &st) != 0) {
            fprintf(stderr, "lib_bench: %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        return run(NULL, 0, fd, (uint64_t)st.st_size, atoi(argv[3]), atol(argv[4]));
    }
    fprintf(stderr, "usage: lib_bench open|md5 PACKAGE | read PACKAGE NAME THREADS READS | pread FILE THREADS READS\n");
    return 2;
}
