/* Files for the C test of applying patches, made with the project's own
   writer: the C interface only applies them. */
#ifndef MAPPACK_TEST_PATCH_FIXTURE_H
#define MAPPACK_TEST_PATCH_FIXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh folder holding base.mpk, target.mpk, other.mpk (another package)
   (a zip of one entry), p.patch (from base to target) and signed.patch (the same, carrying a
   signature text), all sealed with key; its path, with a
   separator at the end, or NULL when it could not be made. */
const char *fixture_make_patch(const uint8_t key[32]);
/* Removes the folder. */
void fixture_remove(void);

#ifdef __cplusplus
}
#endif

#endif
