/*
 * Loads the gate's model through the shared CPU loader and wraps the session; a failed load
 * returns the error and creates no gate.
 */
#include "core/recognition/insect_gate.h"

#include "core/recognition/gate_session.h"

namespace quillo_core::insect_gate {

Result<InsectGate> InsectGate::load(const std::filesystem::path& path) {
    auto s = TRY(gate_session::load_cpu(path, "INSECT_GATE", "constructeur de session pour le portillon insecte",
                                        "chargement du portillon insecte: {}"));
    return InsectGate(std::move(s));
}

}  // namespace quillo_core::insect_gate
