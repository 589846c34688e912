// Vermodel lists of the live algorithms. Kept apart from the models and tables because the
// records name the verifier tables by address: only code that uses a list links them in.

#include "pb_vermodel.h"

namespace {

// Every live vermodel: variant 0 (360-degree search), weight mode 1, quadratic model only.
constexpr pb_vermodel live_vermodel(const pb_verifierI *verifier, uint16_t nbr_of_feature_scores,
                                    const pb_ml_linear_model *model, const pb_threshold_table &table) {
    return pb_vermodel{verifier, 0, nbr_of_feature_scores, nullptr, model, 1, table.rows};
}

// The same model as a plain linear one (its quadratic weights unused).
constexpr pb_vermodel linear_vermodel(const pb_verifierI *verifier, uint16_t nbr_of_feature_scores,
                                      const pb_ml_linear_model *model, const pb_threshold_table &table,
                                      uint16_t variant = 0) {
    return pb_vermodel{verifier, variant, nbr_of_feature_scores, model, nullptr, 1, table.rows};
}

constexpr pb_vermodel sensor_xs_ehmhr =
    live_vermodel(&ehmhr_verifier, 30, pb_vermodel_model_sensor_xs_ehmhr, pb_vermodel_thresholds_sensor_xs_ehmhr);
constexpr pb_vermodel sensor_m_ehm =
    live_vermodel(&ehm_verifier, 30, pb_vermodel_model_sensor_m_ehm, pb_vermodel_thresholds_sensor_m_ehm);
constexpr pb_vermodel sensor_m_spectral = live_vermodel(&spectral_verifier, 17, pb_vermodel_model_sensor_m_spectral,
                                                        pb_vermodel_thresholds_sensor_m_spectral);
constexpr pb_vermodel sensor_m_ehmhr =
    live_vermodel(&ehmhr_verifier, 30, pb_vermodel_model_sensor_m_ehmhr, pb_vermodel_thresholds_sensor_m_ehmhr);
constexpr pb_vermodel neo_xs_ehm =
    live_vermodel(&ehm_verifier, 30, pb_vermodel_model_neo_xs_ehm, pb_vermodel_thresholds_neo_xs_ehm);
constexpr pb_vermodel neo_xs_neo =
    live_vermodel(&neo_verifier, 57, pb_vermodel_model_neo_xs_neo, pb_vermodel_thresholds_neo_xs_neo);
constexpr pb_vermodel neo_s_ehm =
    live_vermodel(&ehm_verifier, 30, pb_vermodel_model_neo_s_ehm, pb_vermodel_thresholds_neo_s_ehm);
constexpr pb_vermodel neo_s_neo =
    live_vermodel(&neo_verifier, 57, pb_vermodel_model_neo_s_neo, pb_vermodel_thresholds_neo_s_neo);
constexpr pb_vermodel neo_m_neo =
    live_vermodel(&neo_verifier, 57, pb_vermodel_model_neo_m_neo, pb_vermodel_thresholds_neo_m_neo);

// Geometries without calibrated data of their own borrow the nearest calibrated one:
// the ehm models and tables of sensor m for xl, l, swipe and the m geometries, of neo s for s,
// of neo xs for xs and xxs; the ehmhr ones of sensor m for the m and s geometries; the
// spectral one of sensor m everywhere.
constexpr pb_vermodel ehm_linear =
    linear_vermodel(&ehm_verifier, 30, pb_vermodel_model_sensor_m_ehm, pb_vermodel_thresholds_sensor_m_ehm);
constexpr pb_vermodel spectral_v0 = live_vermodel(&spectral_verifier, 17, pb_vermodel_model_sensor_m_spectral,
                                                  pb_vermodel_thresholds_sensor_m_spectral);
constexpr pb_vermodel spectral_v1 = pb_vermodel{&spectral_verifier,
                                                1,
                                                17,
                                                nullptr,
                                                pb_vermodel_model_sensor_m_spectral,
                                                1,
                                                pb_vermodel_thresholds_sensor_m_spectral.rows};
constexpr pb_vermodel spectral_linear_v0 = linear_vermodel(&spectral_verifier, 17, pb_vermodel_model_sensor_m_spectral,
                                                           pb_vermodel_thresholds_sensor_m_spectral);
constexpr pb_vermodel spectral_linear_v1 = linear_vermodel(&spectral_verifier, 17, pb_vermodel_model_sensor_m_spectral,
                                                           pb_vermodel_thresholds_sensor_m_spectral, 1);

}  // namespace

constinit const pb_vermodel *const pb_vermodels_sensor_xs[] = {&sensor_xs_ehmhr, nullptr};
constinit const pb_vermodel *const pb_vermodels_sensor_m[] = {&sensor_m_ehm, &sensor_m_spectral, &sensor_m_ehmhr,
                                                              nullptr};
constinit const pb_vermodel *const pb_vermodels_neo_xs[] = {&neo_xs_ehm, &neo_xs_neo, nullptr};
constinit const pb_vermodel *const pb_vermodels_neo_s[] = {&neo_s_ehm, &neo_s_neo, nullptr};
// The neo m list shares the sensor m list's ehm model and table.
constinit const pb_vermodel *const pb_vermodels_neo_m[] = {&sensor_m_ehm, &neo_m_neo, nullptr};

constinit const pb_vermodel *const pb_vermodels_square_xl[] = {&ehm_linear, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_l[] = {&ehm_linear, nullptr};
constinit const pb_vermodel *const pb_vermodels_swipe[] = {&ehm_linear, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_m_ehmhr[] = {&sensor_m_ehmhr, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_m_ehm[] = {&sensor_m_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_s_ehmhr[] = {&sensor_m_ehmhr, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_s_ehm[] = {&neo_s_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_s_fehm[] = {&neo_s_ehm, &sensor_m_spectral, &sensor_m_ehmhr,
                                                                   nullptr};
constinit const pb_vermodel *const pb_vermodels_square_xs_ehm[] = {&neo_xs_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_square_xxs_ehm[] = {&neo_xs_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_rectangular_m[] = {&sensor_m_ehmhr, &sensor_m_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_rectangular_m_ehm[] = {&sensor_m_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_rectangular_s[] = {&sensor_m_ehmhr, &neo_s_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_rectangular_s_ehm[] = {&neo_s_ehm, nullptr};
constinit const pb_vermodel *const pb_vermodels_spectral[] = {&spectral_v0, &spectral_v1, nullptr};
constinit const pb_vermodel *const pb_vermodels_spectral_linear[] = {&spectral_linear_v0, &spectral_linear_v1, nullptr};
