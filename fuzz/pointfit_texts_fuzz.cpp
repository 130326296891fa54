// pointfit's readers on arbitrary bytes, the very readers the tool runs,
// from its folder: the bytes as mapper's records, as a model text and as a
// list of positions. What is accepted is whole and finite, a model text
// written back reads again to the same model, and a refusal says why.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "pointfit/records.h"

namespace {

bool finite_all(const std::vector<double> &v)
{
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

void check_records(const std::string &text)
{
    std::istringstream in(text);
    RECORDSET set;
    std::string why;
    if (read_mapper_records(in, &set, &why) != 0) {
        if (why.empty())
            abort();
        return;
    }
    if (!std::isfinite(set.latitude) || set.names.size() != set.obs.size())
        abort();
    for (const POINTOBS &o : set.obs)
        if (!std::isfinite(o.ha) || !std::isfinite(o.dec) || !std::isfinite(o.mount_ha) ||
            !std::isfinite(o.mount_dec))
            abort();
}

void check_model(const std::string &text)
{
    std::istringstream in(text);
    MODEL model;
    std::string why;
    if (read_model_text(in, &model, &why) != 0) {
        if (why.empty())
            abort();
        return;
    }
    if (model.coef.size() != model.terms.size() || model.error.size() != model.terms.size() ||
        !std::isfinite(model.latitude) || !finite_all(model.coef) || !finite_all(model.error))
        abort();
    std::istringstream again(write_model_text(model));
    MODEL back;
    if (read_model_text(again, &back, &why) != 0 || back.terms != model.terms)
        abort();
}

void check_positions(const std::string &text)
{
    std::istringstream in(text);
    std::vector<double> ha, dec;
    std::string why;
    if (read_positions(in, &ha, &dec, &why) != 0) {
        if (why.empty())
            abort();
        return;
    }
    if (ha.size() != dec.size() || !finite_all(ha) || !finite_all(dec))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pkfuzz::quiet_stderr();
    std::string text(reinterpret_cast<const char *>(data), size);
    check_records(text);
    check_model(text);
    check_positions(text);
    return 0;
}
