/*
 * Holds the shared numeral normaliser as a function-local static, whose construction the language
 * itself guards against concurrent first callers.
 */
#include "transcribe/chinese_number_converter/normalizer.h"

namespace quorvel::transcribe::chinese_number_converter {

const chnum::ChineseNumberNormalizer & normalizer() {
    static const chnum::ChineseNumberNormalizer instance =
        chnum::ChineseNumberNormalizerBuilder{}.with_default_core_rules().build();
    return instance;
}

}  // namespace quorvel::transcribe::chinese_number_converter
