/* The machine's limits that bench/harness.py sets each case's bound from.
 *
 *   bound_probe          cost of the C-library calls the module's bits require:
 *                        nanoseconds per call, one thread, over arguments in the
 *                        ranges the stages use
 *   bound_probe bw T     the most bytes per second that T threads move, for each
 *                        of a ladder of working sets (bytes per thread, from
 *                        in-cache to main memory): the best of a copy (memcpy,
 *                        read and written bytes counted), a read (memchr that
 *                        finds nothing) and a write (memset), each thread on its
 *                        own warm, pre-faulted buffer
 *
 * Each prints one JSON object.  Built with the module's FP flags (-O2
 * -ffp-contract=off), so the compiler neither folds nor vectorises the calls. */
#define _GNU_SOURCE
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#define N 4096
#define REPS 200

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

static double xs[N], ys[N];
static volatile double sink;

static void fill(double lo, double hi, double ylo, double yhi) {
  unsigned s = 12345u;
  for (int i = 0; i < N; ++i) {
    s = s * 1664525u + 1013904223u;
    double u = (s >> 8) * (1.0 / 16777216.0);
    s = s * 1664525u + 1013904223u;
    double w = (s >> 8) * (1.0 / 16777216.0);
    xs[i] = lo + (hi - lo) * u;
    ys[i] = ylo + (yhi - ylo) * w;
  }
}

#define TIME1(name, expr, lo, hi)                                  \
  do {                                                             \
    fill(lo, hi, 0, 1);                                            \
    double best = 1e30;                                            \
    for (int t = 0; t < 5; ++t) {                                  \
      double acc = 0, t0 = now();                                  \
      for (int r = 0; r < REPS; ++r)                               \
        for (int i = 0; i < N; ++i) {                              \
          double x = xs[i];                                        \
          acc += (expr);                                           \
        }                                                          \
      double dt = (now() - t0) / ((double)REPS * N);               \
      sink = acc;                                                  \
      if (dt < best) best = dt;                                    \
    }                                                              \
    printf("%s\"%s\": %.4f", first ? "" : ", ", name, best * 1e9); \
    first = 0;                                                     \
  } while (0)

enum { COPY, READ, WRITE, KINDS };
#define TRIES 5
#define MOVED_PER_TIMING (128.0 * 1024 * 1024) /* bytes each thread moves per timing, at least */
#define MAX_TOTAL ((size_t)512 << 20)          /* the largest working set of all threads */

typedef struct {
  char *buf;
  size_t bytes;
  long reps;
  int kind;
  pthread_barrier_t *start, *stop;
  double t0[TRIES], t1[TRIES]; /* each thread's own start and end of each timing */
} job_t;

static volatile size_t bw_sink;

static void move_bytes(const job_t *j) {
  size_t half = j->bytes / 2, found = 0;
  for (long r = 0; r < j->reps; ++r) {
    if (j->kind == COPY)
      memcpy(j->buf + half, j->buf, half);
    else if (j->kind == READ)
      found += (size_t)(memchr(j->buf, 1, j->bytes) != NULL);
    else
      memset(j->buf, 0, j->bytes);
  }
  bw_sink = found;
}

static void *worker(void *arg) {
  job_t *j = arg;
  for (int t = 0; t < TRIES; ++t) {
    pthread_barrier_wait(j->start);
    j->t0[t] = now();
    move_bytes(j);
    j->t1[t] = now();
    pthread_barrier_wait(j->stop);
  }
  return NULL;
}

/* Bytes per second of all threads together, best of TRIES timings; a timing runs
 * from the first thread's start to the last thread's end. */
static double level_rate(job_t *jobs, int nthreads, pthread_barrier_t *start,
                         pthread_barrier_t *stop) {
  pthread_t tid[nthreads];
  for (int i = 0; i < nthreads; ++i) pthread_create(&tid[i], NULL, worker, &jobs[i]);
  double best = 1e30;
  for (int t = 0; t < TRIES; ++t) {
    pthread_barrier_wait(start);
    pthread_barrier_wait(stop);
  }
  for (int i = 0; i < nthreads; ++i) pthread_join(tid[i], NULL);
  for (int t = 0; t < TRIES; ++t) {
    double t0 = jobs[0].t0[t], t1 = jobs[0].t1[t];
    for (int i = 1; i < nthreads; ++i) {
      if (jobs[i].t0[t] < t0) t0 = jobs[i].t0[t];
      if (jobs[i].t1[t] > t1) t1 = jobs[i].t1[t];
    }
    if (t1 - t0 < best) best = t1 - t0;
  }
  return (double)nthreads * jobs[0].bytes * jobs[0].reps / best;
}

static char *warm_buffer(size_t bytes) {
  void *p = NULL;
  if (posix_memalign(&p, (size_t)2 << 20, bytes < ((size_t)2 << 20) ? ((size_t)2 << 20) : bytes))
    return NULL;
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  memset(p, 0, bytes);
  return p;
}

static int bandwidth(int nthreads) {
  pthread_barrier_t start, stop;
  pthread_barrier_init(&start, NULL, (unsigned)nthreads + 1);
  pthread_barrier_init(&stop, NULL, (unsigned)nthreads + 1);
  job_t jobs[nthreads];
  printf("{\"threads\": %d, \"levels\": [", nthreads);
  int first = 1;
  for (size_t bytes = 16 << 10; bytes <= ((size_t)64 << 20) && bytes * nthreads <= MAX_TOTAL;
       bytes *= 4) {
    long reps = (long)ceil(MOVED_PER_TIMING / (double)bytes);
    double rate[KINDS];
    for (int i = 0; i < nthreads; ++i) {
      jobs[i] = (job_t){
          .buf = warm_buffer(bytes), .bytes = bytes, .reps = reps, .start = &start, .stop = &stop};
      if (!jobs[i].buf) return 1;
    }
    for (int kind = 0; kind < KINDS; ++kind) {
      for (int i = 0; i < nthreads; ++i) jobs[i].kind = kind;
      rate[kind] = level_rate(jobs, nthreads, &start, &stop);
    }
    for (int i = 0; i < nthreads; ++i) free(jobs[i].buf);
    printf("%s[%zu, %.6g, %.6g, %.6g]", first ? "" : ", ", bytes, rate[COPY], rate[READ],
           rate[WRITE]);
    first = 0;
  }
  printf("]}\n");
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "bw") == 0)
    return bandwidth(atoi(argv[2]) > 0 ? atoi(argv[2]) : 1);
  int first = 1;
  printf("{");
  TIME1("exp", exp(x), -20.0, 5.0);
  TIME1("log", log(x), 1e-3, 1e3);
  TIME1("sin", sin(x), -200.0, 200.0);
  TIME1("cos", cos(x), -200.0, 200.0);
  TIME1("tan", tan(x), -1.5, 1.5);
  TIME1("atan", atan(x), -10.0, 10.0);
  TIME1("acos", acos(x), -1.0, 1.0);
  TIME1("cbrt", cbrt(x), 1e-3, 1e3);
  TIME1("expm1", expm1(x), -5.0, 5.0);
  TIME1("log1p", log1p(x), -0.5, 5.0);
  TIME1("sqrt", sqrt(x), 0.0, 1e3);
  {
    fill(-200.0, 200.0, 0, 1);
    double best = 1e30;
    for (int t = 0; t < 5; ++t) {
      double acc = 0, t0 = now();
      for (int r = 0; r < REPS; ++r)
        for (int i = 0; i < N; ++i) {
          double s, c;
          sincos(xs[i], &s, &c);
          acc += s + c;
        }
      double dt = (now() - t0) / ((double)REPS * N);
      sink = acc;
      if (dt < best) best = dt;
    }
    printf(", \"sincos\": %.4f", best * 1e9);
  }
  {
    fill(1e-3, 2.0, -4.0, 4.0);
    double best = 1e30;
    for (int t = 0; t < 5; ++t) {
      double acc = 0, t0 = now();
      for (int r = 0; r < REPS; ++r)
        for (int i = 0; i < N; ++i) acc += pow(xs[i], ys[i]);
      double dt = (now() - t0) / ((double)REPS * N);
      sink = acc;
      if (dt < best) best = dt;
    }
    printf(", \"pow\": %.4f", best * 1e9);
  }
  {
    fill(-10.0, 10.0, -10.0, 10.0);
    double best = 1e30;
    for (int t = 0; t < 5; ++t) {
      double acc = 0, t0 = now();
      for (int r = 0; r < REPS; ++r)
        for (int i = 0; i < N; ++i) acc += atan2(xs[i], ys[i]);
      double dt = (now() - t0) / ((double)REPS * N);
      sink = acc;
      if (dt < best) best = dt;
    }
    printf(", \"atan2\": %.4f", best * 1e9);
  }
  printf("}\n");
  return 0;
}
