/* A host whose own globals have plain English names (ones the kit's code once gave constants of
 * its own), each between two small arrays laid out next to it (built with -fno-toplevel-reorder).
 * Loading and using the library must leave all of them as the host set them: the library binds
 * none of the host's names to itself. */
#include <stdio.h>
#include <string.h>

#include <ks_renderer.h>

int before[3] = {11, 12, 13};
int ETERNITY = 42;
int after[3] = {21, 22, 23};
int DELAY_ZERO = 43;
int last[3] = {31, 32, 33};

int main(void) {
    static const int expected[3][3] = {{11, 12, 13}, {21, 22, 23}, {31, 32, 33}};
    ks_image_calibration_t calibration;
    ks_image_calibration_init(&calibration);
    int intact = ETERNITY == 42 && DELAY_ZERO == 43 && memcmp(before, expected[0], sizeof before) == 0 &&
                 memcmp(after, expected[1], sizeof after) == 0 && memcmp(last, expected[2], sizeof last) == 0;
    printf("ETERNITY %d, DELAY_ZERO %d, after {%d %d %d}, last {%d %d %d}\n", ETERNITY, DELAY_ZERO, after[0],
           after[1], after[2], last[0], last[1], last[2]);
    return intact && calibration.contrast == 1.0f ? 0 : 1;
}
