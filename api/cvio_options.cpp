// The options explainer's exports: CVIO_ExplainOptions for one probe instance and
// CVIO_ExplainOptionsEach for each in turn (opts/options_explained.h), refused from inside a
// progress callback.
#include "base/export_lock.h"
#include "corvidu_io.h"
#include "opts/options_explained.h"

extern "C" {

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ExplainOptions(const char* path, uint32_t instance,
                                                           CVIO_OptionFn fn, void* context,
                                                           char* values, uint32_t values_size) {
    return outside_callback(
        -1, [&] { return explain_options(path, instance, fn, context, values, values_size); });
}

CORVIDU_IO_API int32_t CORVIDU_IO_CALL CVIO_ExplainOptionsEach(const char* path, CVIO_OptionFn fn,
                                                               CVIO_OptionValuesFn done,
                                                               void* context, uint32_t* cut_at) {
    return outside_callback(-1,
                            [&] { return explain_options_each(path, fn, done, context, cut_at); });
}

}  // extern "C"
