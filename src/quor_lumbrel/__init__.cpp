// The extension module itself: it becomes the package `quor_lumbrel`.
#include "ql/module.h"
#include "ql/function.h"

NB_MODULE(quor_lumbrel, m) {
    ql::register_function_type(m);
    ql::install_package(m);
}
