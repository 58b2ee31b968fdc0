/* Counts the blocks of the files a list names through the installed
 * library: count LIST OUTFILE, as `quillfinch --buffer-size=auto LIST
 * OUTFILE Y` does, and prints the figures. */
#include <stdio.h>
#include <quillfinch/quillfinch.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIST OUTFILE\n", argv[0]);
    return 2;
  }
  qf_count* count = qf_count_create(argv[1], argv[2]);
  qf_status* status = count != NULL ? qf_count_run(count) : NULL;
  if (count == NULL || status != NULL) {
    fprintf(stderr, "count: %s\n", count == NULL ? "no memory" : qf_status_message(status));
    qf_status_free(status);
    qf_count_free(count);
    return 1;
  }
  printf("quillfinch %s: %llu distinct blocks of %llu\n", qf_version(),
         (unsigned long long)qf_count_figure(count, QF_DISTINCT),
         (unsigned long long)qf_count_figure(count, QF_WINDOWS));
  qf_count_free(count);
  return 0;
}
