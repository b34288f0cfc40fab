/* A program that must never run: what a writer with access to a medium puts in place of its
   updater. When it runs it says so in the trace of whoever started it, and ends. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    const char* trace = getenv("LUMETRA_TRACE");
    FILE* out = trace != NULL ? fopen(trace, "a") : NULL;
    if (out != NULL) {
        fputs("0 intruder ran\n", out);
        fclose(out);
    }
    return 0;
}
