/* mappack_apply_patch from C, through the shared library: what a device that
   reads maps straight from their packages calls. Exit status 0 when every
   check held; each failed check is printed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mappack.h"
#include "support/patch_fixture.h"

static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports every failure. The do/while
   makes the macro a single statement, usable after an if without braces. */
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* The fixture's directory. at() joins the name directly behind it, so any separator has to be part
   of this string. */
static char dir[4096];

/* Hands out eight static buffers in turn, so that several paths can be arguments of one call. A
   ninth call overwrites the first path: results are for immediate use, not for keeping. */
static const char *at(const char *name) {
    static char paths[8][4200];
    static int next = 0;
    char *p = paths[next++ % 8];
    snprintf(p, sizeof paths[0], "%s%s", dir, name);
    return p;
}

/* The whole file, its length in *len; NULL when it cannot be read. */
static unsigned char *slurp(const char *path, size_t *len) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    unsigned char *buf = NULL;
    size_t size = 0, cap = 0;
    for (;;) {
        /* The buffer grows before it is read into, from 64 KiB to 128 KiB and so on, so even an
           empty file gets an allocated buffer. */
        if (size == cap) {
            cap = cap ? cap * 2 : 1 << 16;
            unsigned char *grown = realloc(buf, cap);
            if (!grown) break;
            buf = grown;
        }
        size_t n = fread(buf + size, 1, cap - size, f);
        if (n == 0) break;
        size += n;
    }
    fclose(f);
    *len = size;
    return buf ? buf : malloc(1);
}

static int same_files(const char *a, const char *b) {
    size_t la = 0, lb = 0;
    unsigned char *x = slurp(a, &la), *y = slurp(b, &lb);
    /* A file that cannot be read equals nothing, not even another unreadable one. The lengths are
       compared first, which keeps memcmp inside both buffers. */
    int same = x && y && la == lb && memcmp(x, y, la) == 0;
    free(x);
    free(y);
    return same;
}

static void put(const char *path, const char *text) {
    FILE *f = fopen(path, "wb");
    CHECK(f != NULL);
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

static void copy_file(const char *from, const char *to) {
    size_t len = 0;
    unsigned char *bytes = slurp(from, &len);
    FILE *f = fopen(to, "wb");
    CHECK(bytes && f);
    if (bytes && f) CHECK(fwrite(bytes, 1, len, f) == len);
    if (f) fclose(f);
    free(bytes);
}

static int holds(const char *path, const char *text) {
    size_t len = 0;
    unsigned char *bytes = slurp(path, &len);
    int same = bytes && len == strlen(text) && memcmp(bytes, text, len) == 0;
    free(bytes);
    return same;
}

/* What the progress callback saw, passed to it as the user pointer. Starts zeroed; a cancel_at of
   0 never cancels, otherwise the call with that number does. */
struct seen {
    uint64_t first, last, total;
    int calls, backwards, cancel_at;
};

static int count_progress(uint64_t done, uint64_t total, void *user) {
    struct seen *s = user;
    if (s->calls == 0) s->first = done;
    /* Stays set once progress has dropped, however it goes on. */
    if (s->calls > 0 && done < s->last) s->backwards = 1;
    s->last = done;
    s->total = total;
    ++s->calls;
    /* Non-zero asks for the cancel. With cancel_at 2 the first call returns 0 and the second 1. */
    return s->cancel_at && s->calls >= s->cancel_at;
}

int main(void) {
    uint8_t key[32], other_key[32];
    char msg[512];
    /* The keys differ from their first byte on, 1 against 100, and no value exceeds a byte: the
       largest is 31 * 7 + 1 = 218. */
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(i * 7 + 1), other_key[i] = (uint8_t)(i + 100);
    const char *made = fixture_make_patch(key);
    if (!made) {
        fprintf(stderr, "the fixture could not be made\n");
        return 1;
    }
    snprintf(dir, sizeof dir, "%s", made);

    /* To another path, without options, then with the MD5 and a progress. */
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), key, NULL, msg, sizeof msg) == MAPPACK_OK);
    CHECK(msg[0] == '\0');
    CHECK(same_files(at("out.mpk"), at("target.mpk")));
    /* Shows that the check above means something: an output that was merely a copy of the base
       would not pass it. */
    CHECK(!same_files(at("base.mpk"), at("target.mpk")));

    mappack_open_options *opts = mappack_open_options_new();
    CHECK(opts != NULL);
    struct seen seen = {0};
    mappack_open_options_set_flags(opts, MAPPACK_APPLY_CHECK_MD5);
    mappack_open_options_set_progress(opts, count_progress, &seen);
    /* Replaces the good output of the first run, which would otherwise satisfy the comparison even
       if this call wrote nothing. */
    put(at("out.mpk"), "old");
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), key, opts, msg, sizeof msg) == MAPPACK_OK);
    CHECK(same_files(at("out.mpk"), at("target.mpk")));
    size_t target_size = 0;
    /* Only the length is wanted, so the bytes are freed at once. */
    free(slurp(at("target.mpk"), &target_size));
    /* Progress has to start at 0, never fall, and end at the target's full size, which takes at
       least two calls. */
    CHECK(seen.calls >= 2 && seen.first == 0 && seen.last == target_size && seen.total == target_size && !seen.backwards);

    /* Over the base (out_path NULL). */
    copy_file(at("base.mpk"), at("b2.mpk"));
    /* This overwrites its base, hence the copy: base.mpk is needed unchanged by the checks below. */
    CHECK(mappack_apply_patch(at("b2.mpk"), at("p.patch"), NULL, key, NULL, msg, sizeof msg) == MAPPACK_OK);
    CHECK(same_files(at("b2.mpk"), at("target.mpk")));
    /* ...and not twice. */
    CHECK(mappack_apply_patch(at("b2.mpk"), at("p.patch"), NULL, key, NULL, msg, sizeof msg) == MAPPACK_REFUSED);
    CHECK(strstr(msg, "is already the target of") != NULL);

    /* Another base, another key: refused, the output as it was. */
    put(at("out.mpk"), "old");
    CHECK(mappack_apply_patch(at("other.mpk"), at("p.patch"), at("out.mpk"), key, NULL, msg, sizeof msg) ==
          MAPPACK_REFUSED);
    /* The message has to name the offending file and describe it by size and tag. */
    CHECK(strstr(msg, "is for a base of") != NULL && strstr(msg, "other.mpk: ") != NULL && strstr(msg, " bytes, tag ") != NULL);
    CHECK(holds(at("out.mpk"), "old"));
    /* Base and patch belong together here, so only the key can cause the refusal. */
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), other_key, NULL, msg, sizeof msg) ==
          MAPPACK_REFUSED);
    CHECK(holds(at("out.mpk"), "old"));
    /* A package that is not a patch. */
    CHECK(mappack_apply_patch(at("base.mpk"), at("other.mpk"), at("out.mpk"), key, NULL, msg, sizeof msg) ==
          MAPPACK_REFUSED);
    CHECK(strstr(msg, "is not a patch") != NULL);
    CHECK(holds(at("out.mpk"), "old"));

    /* Cancelled by the progress: nothing written. */
    struct seen cancel = {0};
    cancel.cancel_at = 2;
    /* The options still carry the MD5 flag from the earlier run. */
    mappack_open_options_set_flags(opts, 0);
    mappack_open_options_set_progress(opts, count_progress, &cancel);
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), key, opts, msg, sizeof msg) ==
          MAPPACK_CANCELLED);
    CHECK(strstr(msg, "cancelled") != NULL);
    CHECK(holds(at("out.mpk"), "old"));
    /* The count starts again, so that the very first report is now the one that cancels. */
    cancel.calls = 0;
    cancel.cancel_at = 1;
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), key, opts, msg, sizeof msg) ==
          MAPPACK_CANCELLED);
    CHECK(holds(at("out.mpk"), "old"));

    /* The patch as the output, by its name: refused, the patch kept. */
    copy_file(at("p.patch"), at("p-kept.patch"));
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("p.patch"), key, NULL, msg, sizeof msg) ==
          MAPPACK_ERROR);
    CHECK(strstr(msg, "it is the patch itself") != NULL);
    CHECK(same_files(at("p.patch"), at("p-kept.patch")));
    /* ...or where the signature it carries goes beside the output. */
    copy_file(at("signed.patch"), at("signed-kept.patch"));
    /* A copy of the patch lies where the signature will go. The patch is read under its other
       name, so the apply may replace this copy with the signature. */
    copy_file(at("signed.patch"), at("out2.mpk.minisig"));
    CHECK(mappack_apply_patch(at("base.mpk"), at("signed.patch"), at("out2.mpk"), key, NULL, msg, sizeof msg) ==
          MAPPACK_OK);
    CHECK(same_files(at("out2.mpk"), at("target.mpk")) && holds(at("out2.mpk.minisig"), "untrusted comment: fixture\n"));
    /* Removed so that the check after the refused call can tell whether an output was created. */
    remove(at("out2.mpk"));
    /* The successful apply put the signature here, so the patch has to be copied back before it
       can be named as the input. */
    copy_file(at("signed.patch"), at("out2.mpk.minisig"));
    CHECK(mappack_apply_patch(at("base.mpk"), at("out2.mpk.minisig"), at("out2.mpk"), key, NULL, msg, sizeof msg) ==
          MAPPACK_ERROR);
    CHECK(strstr(msg, "it is the patch itself") != NULL);
    CHECK(same_files(at("out2.mpk.minisig"), at("signed-kept.patch")));
    FILE *none = fopen(at("out2.mpk"), "rb");
    CHECK(none == NULL);
    if (none) fclose(none);

    /* Arguments. */
    CHECK(mappack_apply_patch(NULL, at("p.patch"), at("out.mpk"), key, NULL, msg, sizeof msg) == MAPPACK_ERROR);
    CHECK(mappack_apply_patch(at("base.mpk"), NULL, at("out.mpk"), key, NULL, msg, sizeof msg) == MAPPACK_ERROR);
    /* An empty output path is an error and is not taken for NULL, which would mean writing over
       the base. */
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), "", key, NULL, msg, sizeof msg) == MAPPACK_ERROR);
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), NULL, NULL, msg, sizeof msg) ==
          MAPPACK_ERROR);
    /* The options still point at the cancelling callback, which would end a call with another
       status than the one tested here. */
    mappack_open_options_set_progress(opts, NULL, NULL);
    mappack_open_options_set_flags(opts, MAPPACK_OPEN_NO_VERIFY);
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), key, opts, msg, sizeof msg) ==
          MAPPACK_ERROR);
    CHECK(strstr(msg, "always verified") != NULL);
    mappack_open_options_set_flags(opts, 4u);
    CHECK(mappack_apply_patch(at("base.mpk"), at("p.patch"), at("out.mpk"), key, opts, msg, sizeof msg) ==
          MAPPACK_ERROR);
    /* Written before the first refusal, this content has to outlast every failed call since. */
    CHECK(holds(at("out.mpk"), "old"));
    /* The flag is the apply's: an open refuses it. */
    mappack_package *pkg = NULL;
    mappack_open_options_set_flags(opts, MAPPACK_APPLY_CHECK_MD5);
    /* A failed open must also leave the package pointer NULL. */
    CHECK(mappack_open_with(at("target.mpk"), key, opts, &pkg, msg, sizeof msg) == MAPPACK_ERROR && pkg == NULL);
    /* A short message buffer is cut and terminated; none at all is allowed. */
    char small[8];
    /* Filled with a visible character, so that a terminator found later can only come from the
       call. */
    memset(small, 'x', sizeof small);
    CHECK(mappack_apply_patch(at("other.mpk"), at("p.patch"), at("out.mpk"), key, NULL, small, sizeof small) ==
          MAPPACK_REFUSED);
    /* The first terminator is in the last of the 8 bytes: the message fills the 7 before it. */
    CHECK(memchr(small, '\0', sizeof small) == small + 7);
    /* Without a buffer the status is still the same refusal. */
    CHECK(mappack_apply_patch(at("other.mpk"), at("p.patch"), at("out.mpk"), key, NULL, NULL, 0) == MAPPACK_REFUSED);

    mappack_open_options_free(opts);

    fixture_remove();
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself is not returned: exit statuses are commonly cut to 8 bits, and 256 failures
       would then read as 0. */
    return failures ? 1 : 0;
}
