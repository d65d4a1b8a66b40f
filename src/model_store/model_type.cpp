/*
 * Turns a type name into an AsrModelType, with ParaformerChinese for unrecognised names.
 */
#include "model_store/model_type.h"

namespace quorvel::model_store {

AsrModelType model_type_or_default(std::string_view name) {
    return asr_model_type::asr_model_type_from_name(name).value_or(AsrModelType::ParaformerChinese);
}

}  // namespace quorvel::model_store
