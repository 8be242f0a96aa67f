// The bodies of CVIO_ExplainOptions and CVIO_ExplainOptionsEach: an options file read by the
// options code of a probe instance (or of each of the sixteen in turn, from one reading of the
// file), each entry of the instance's section told to `fn` with its fate, then the values of the
// record that came of it. DTC_ERR_REFUSED for missing arguments or an instance past 15, -1 when
// the file cannot be read (the failure says why), 0 otherwise.
#pragma once

#include <cstdint>

#include "corvidu_io.h"

int32_t explain_options(const char* path, uint32_t instance, CVIO_OptionFn fn, void* context,
                        char* values, uint32_t values_size);
int32_t explain_options_each(const char* path, CVIO_OptionFn fn, CVIO_OptionValuesFn done,
                             void* context, uint32_t* cut_at);
