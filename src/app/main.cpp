/*
 * Settles how workers wait, then hands the process to run().
 */
#include "app/run.h"
#include "runtime/worker_wait.h"

int main(int argc, char ** argv) {
    quorvel::runtime::ensure_passive_worker_wait(argv);
    return quorvel::app::run(argc, argv);
}
