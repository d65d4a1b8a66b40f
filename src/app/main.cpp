#include "app/run.h"
#include "app/worker_wait.h"

int main(int argc, char ** argv) {
    quorvel::app::ensure_passive_worker_wait(argv);
    return quorvel::app::run(argc, argv);
}
