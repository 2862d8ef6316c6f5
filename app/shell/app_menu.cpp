/*
 * Keeps the menu's language and reference source in one mutex-guarded state, and turns them into a
 * translated menu bar and the text of the graphics notices. A reported language tag is first
 * reduced to one of six codes, which selects a static table of labels. The tables are indexed by
 * Row, and placeholders for the application and source names are filled in while the entries are
 * built. A language report stores the code, rebuilds the menu if needed and hands it to the window
 * layer. The lock covers only reads and writes of the state, so building and installing the menu
 * run without it.
 */
#include "app/shell/app_menu.h"

#include <mutex>

#include <fmt/format.h>

#include "app/platform/window_shell.h"
#include "app/shell/window_command.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::shell::app_menu {

std::atomic<bool> LANG_KNOWN{false};

namespace {

// Shared by all callers, so it is read and written only with state_mu held. The language is a view
// and must point at text that lives as long as the process, which the entries of kLangs do. The
// source is an owned string because callers pass in temporary text.
struct MenuState {
    std::string_view lang = "en";  // always one of kLangs
    std::optional<std::string> ref_source;
};

// The mutex is a function-local static, so it is created on first use, with thread-safe
// initialisation, whatever the order in which other files' globals are set up. It is not
// recursive: a function that holds it must not call current_lang, remember_lang or the source
// accessors.
std::mutex& state_mu() {
    static std::mutex mu;
    return mu;
}

// Hands out a reference to the one shared object without locking, so the caller must already hold
// state_mu and must not keep the reference after releasing it.
MenuState& MENU_STATE() {
    static MenuState s;
    return s;
}

}  // namespace

// For example " fr_CA " is trimmed to "fr_CA", cut to "fr" and kept; "DE" is lower-cased to "de";
// "pt-BR" is cut to "pt", which is not in kLangs, and gives "en".
std::string_view normalize_lang(std::string_view tag) {
    const std::string_view trimmed = quillo_core::taxonomy::trim_unicode(tag);
    std::string_view head = trimmed;
    if (auto cut = head.find_first_of("_-"); cut != std::string_view::npos) head = head.substr(0, cut);
    // Three-letter codes such as "fra" end here, and so do an empty tag and one that starts with a
    // separator, whose head is empty.
    if (head.size() != 2) return "en";
    const std::string low = quillo_core::taxonomy::ascii_lower(head);
    // The match returns the entry of kLangs and not the lower-cased copy, which is a local string:
    // a view of that copy would dangle once the function returns.
    for (std::string_view code : kLangs)
        if (code == low) return code;
    return "en";
}

// The returned view stays valid after the lock is released, even if the language changes later,
// because it points at a literal in kLangs and not into the state.
std::string_view current_lang() {
    std::lock_guard lk(state_mu());
    return MENU_STATE().lang;
}

// Normalises before taking the lock, then compares and replaces the code under one lock, so two
// simultaneous reports cannot both claim the same change.
bool remember_lang(std::string_view tag) {
    const std::string_view code = normalize_lang(tag);
    std::lock_guard lk(state_mu());
    // Set even when the code stays the same: a first report of "en" returns false but still counts
    // as a report. Because it is set inside the lock, a thread that sees the flag and then calls
    // current_lang waits for the new code to be written.
    LANG_KNOWN.store(true);
    const bool changed = MENU_STATE().lang != code;
    MENU_STATE().lang = code;
    return changed;
}

// Returns a copy, since remember_ref_source may replace the stored string as soon as the lock is
// released.
std::optional<std::string> current_ref_source() {
    std::lock_guard lk(state_mu());
    return MENU_STATE().ref_source;
}

// Only stores the value; the "Get Info Again" label picks it up the next time a menu is built from
// current_ref_source. An empty string is stored as a present value, which get_info_again_text
// treats like no source.
void remember_ref_source(std::string_view source) {
    std::lock_guard lk(state_mu());
    MENU_STATE().ref_source = std::string(source);
}

}  // namespace quillo_tauri::shell::app_menu

namespace quillo_tauri::shell::app_menu {

namespace {

// Fixed English names that carry no placeholders, in the order of Row. A new row needs an entry at
// the same position here, in Row and in each language table, along with a higher kRows. An entry
// left out does not stop compilation: later names shift up and the last one becomes an empty view.
constexpr std::string_view kRowNames[kRows] = {
    "About",
    "Settings",
    "Check for Updates",
    "Services",
    "Hide",
    "Hide Others",
    "Show All",
    "Quit",
    "File",
    "Close Window",
    "Edit",
    "Undo",
    "Redo",
    "Cut",
    "Copy",
    "Paste",
    "Select All",
    "Deselect All",
    "View",
    "Enter Full Screen",
    "Make Text Bigger",
    "Make Text Smaller",
    "Make Text Normal Size",
    "Get Info Again",
    "Get Info Again with source",
    "Get Info",
    "Window",
    "Taxonomy Explorer",
    "Thesaurus Manager",
    "Minimize",
    "Zoom",
    "Help",
    "What's New",
    "Documentation",
    "Terms of Service",
};

// The English set is also the fallback of labels(). Its position-based order must match Row,
// because build_menu picks texts by index and a swapped pair would put the wrong text on a working
// command.
const MenuLabels kEn = {{
    "About {app}",
    "Settings…",
    "Check for Updates…",
    "Services",
    "Hide {app}",
    "Hide Others",
    "Show All",
    "Quit {app}",
    "File",
    "Close Window",
    "Edit",
    "Undo",
    "Redo",
    "Cut",
    "Copy",
    "Paste",
    "Select All",
    "Deselect All",
    "View",
    "Enter Full Screen",
    "Make Text Bigger",
    "Make Text Smaller",
    "Make Text Normal Size",
    "Get Info Again",
    "Get Info Again with {source}",
    "Get Info",
    "Window",
    "Taxonomy Explorer",
    "Thesaurus Manager",
    "Minimize",
    "Zoom",
    "Help",
    "What's New…",
    "Documentation",
    "Terms of Service",
}};

// The "Get Info" row heads a submenu of source names, so here, as in several other languages, it
// ends in a preposition that the chosen name completes: "Obtenir des infos sur", then "Wikipedia".
const MenuLabels kFr = {{
    "À propos de {app}",
    "Réglages…",
    "Rechercher les mises à jour…",
    "Services",
    "Masquer {app}",
    "Masquer les autres",
    "Tout afficher",
    "Quitter {app}",
    "Fichier",
    "Fermer la fenêtre",
    "Édition",
    "Annuler",
    "Rétablir",
    "Couper",
    "Copier",
    "Coller",
    "Tout sélectionner",
    "Tout désélectionner",
    "Présentation",
    "Passer en mode plein écran",
    "Agrandir le texte",
    "Réduire le texte",
    "Taille de texte normale",
    "Rouvrir la fiche",
    "Rouvrir la fiche dans {source}",
    "Obtenir des infos sur",
    "Fenêtre",
    "Explorateur de taxonomie",
    "Gestionnaire de thésaurus",
    "Placer dans le Dock",
    "Réduire/agrandir",
    "Aide",
    "Nouveautés…",
    "Documentation",
    "Conditions d'utilisation",
}};

// The name comes first in "{app} ausblenden" and "{app} beenden". This is why labels hold a
// placeholder instead of having the name appended to them.
const MenuLabels kDe = {{
    "Über {app}",
    "Einstellungen …",
    "Nach Updates suchen …",
    "Dienste",
    "{app} ausblenden",
    "Andere ausblenden",
    "Alle einblenden",
    "{app} beenden",
    "Ablage",
    "Fenster schließen",
    "Bearbeiten",
    "Widerrufen",
    "Wiederholen",
    "Ausschneiden",
    "Kopieren",
    "Einsetzen",
    "Alles auswählen",
    "Auswahl aufheben",
    "Darstellung",
    "Vollbildmodus aktivieren",
    "Text vergrößern",
    "Text verkleinern",
    "Normale Textgröße",
    "Infos erneut öffnen",
    "Infos erneut öffnen in {source}",
    "Infos abrufen in",
    "Fenster",
    "Taxonomie-Explorer",
    "Thesaurus-Verwaltung",
    "Im Dock ablegen",
    "Zoomen",
    "Hilfe",
    "Neuigkeiten …",
    "Dokumentation",
    "Nutzungsbedingungen",
}};

const MenuLabels kEs = {{
    "Acerca de {app}",
    "Ajustes…",
    "Buscar actualizaciones…",
    "Servicios",
    "Ocultar {app}",
    "Ocultar otros",
    "Mostrar todo",
    "Salir de {app}",
    "Archivo",
    "Cerrar ventana",
    "Edición",
    "Deshacer",
    "Rehacer",
    "Cortar",
    "Copiar",
    "Pegar",
    "Seleccionar todo",
    "Anular selección",
    "Visualización",
    "Entrar en pantalla completa",
    "Aumentar el texto",
    "Reducir el texto",
    "Tamaño de texto normal",
    "Volver a abrir la ficha",
    "Volver a abrir la ficha en {source}",
    "Obtener información en",
    "Ventana",
    "Explorador de taxonomía",
    "Gestor de tesauros",
    "Minimizar",
    "Zoom",
    "Ayuda",
    "Novedades…",
    "Documentación",
    "Condiciones de uso",
}};

const MenuLabels kIt = {{
    "Informazioni su {app}",
    "Impostazioni…",
    "Controlla aggiornamenti…",
    "Servizi",
    "Nascondi {app}",
    "Nascondi altre",
    "Mostra tutte",
    "Esci da {app}",
    "File",
    "Chiudi finestra",
    "Modifica",
    "Annulla",
    "Ripeti",
    "Taglia",
    "Copia",
    "Incolla",
    "Seleziona tutto",
    "Deseleziona tutto",
    "Vista",
    "Attiva modalità a tutto schermo",
    "Ingrandisci testo",
    "Riduci testo",
    "Dimensioni testo normali",
    "Riapri la scheda",
    "Riapri la scheda in {source}",
    "Ottieni info in",
    "Finestra",
    "Esplora la tassonomia",
    "Gestione del thesaurus",
    "Contrai",
    "Zoom",
    "Aiuto",
    "Novità…",
    "Documentazione",
    "Termini di servizio",
}};

// Both placeholders open their labels here, with the particle attached directly behind, so the
// substitution must not add spaces around the name.
const MenuLabels kJa = {{
    "{app}について",
    "設定…",
    "アップデートを確認…",
    "サービス",
    "{app}を非表示",
    "ほかを非表示",
    "すべてを表示",
    "{app}を終了",
    "ファイル",
    "ウインドウを閉じる",
    "編集",
    "取り消す",
    "やり直す",
    "カット",
    "コピー",
    "ペースト",
    "すべてを選択",
    "すべての選択を解除",
    "表示",
    "フルスクリーンにする",
    "テキストを拡大",
    "テキストを縮小",
    "テキストを標準サイズに",
    "情報をもう一度開く",
    "{source}で情報をもう一度開く",
    "情報を取得",
    "ウインドウ",
    "分類エクスプローラ",
    "シソーラス管理",
    "しまう",
    "拡大/縮小",
    "ヘルプ",
    "新機能…",
    "ドキュメント",
    "利用規約",
}};

// Copies the text up to each match, appends the replacement and drops both from the front of the
// remaining view. Inserted text is never searched again, so a replacement may contain the searched
// text. The searched text must not be empty: it would match at 0 forever and remove nothing. In
// "Get Info Again with {source}" the match is at 20, so 20 characters are copied, the name is
// added and nothing remains.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (;;) {
        const auto at = text.find(from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        out.append(to);
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}

std::string with_app(std::string_view label) { return replace_all(label, "{app}", kAppName); }

using platform::MenuEntry;
using Kind = platform::MenuEntry::Kind;

// These helpers fill MenuEntry by position, so a change in the order of its members must be
// repeated in each of them. An item carries its own command id and, optionally, a shortcut.
MenuEntry item(std::string id, std::string_view label, std::string shortcut = {}) {
    return MenuEntry{Kind::Item, std::move(id), std::string(label), std::move(shortcut), {}, {}, {}};
}
// The role goes into the slot that holds the id of a plain item; the kind tells the two apart.
MenuEntry predefined(std::string role, std::string label) {
    return MenuEntry{Kind::Predefined, std::move(role), std::move(label), {}, {}, {}, {}};
}
MenuEntry separator() { return MenuEntry{Kind::Separator, {}, {}, {}, {}, {}, {}}; }
// The last argument marks a menu with a special system role, which build_menu passes for the
// Window and Help menus; the others leave it empty.
MenuEntry submenu(std::string_view label, std::vector<MenuEntry> entries, std::string system = {}) {
    return MenuEntry{Kind::Submenu, {}, std::string(label), {}, std::move(system), std::move(entries), {}};
}

MenuEntry about_item(std::string label) {
    MenuEntry e = predefined("about", std::move(label));
    e.about = about_metadata();
    return e;
}

// One language's notice. The calm pair and the switched pair are alternatives: gpu_notice uses
// both paragraphs of one pair and never mixes them.
struct GpuTexts {
    std::string_view code, title, calm_1, calm_2, switched_1, switched_2;
};

// English must stay first, because gpu_notice starts from element 0 and keeps it when no code
// matches.
const GpuTexts kGpu[] = {
    {"en", "Graphics performance limited",
     "This computer's graphics acceleration could not run species identification reliably. Quillo switches to the "
     "processor (CPU) automatically: identification works, just a little more slowly.",
     "You can retry graphics acceleration in Settings ▸ \"Reset GPU acceleration\".",
     "Species identification ran into a problem with this computer's graphics acceleration and switched to the "
     "processor (CPU) automatically. The analysis carries on, a little more slowly.",
     "This setting is kept for the next launches. You can retry graphics acceleration in Settings ▸ \"Reset GPU "
     "acceleration\"."},
    {"fr", "Performances graphiques limitées",
     "L'accélération graphique de cette machine n'a pas pu faire tourner l'identification des espèces de façon fiable. Quillo bascule automatiquement sur le processeur (CPU) : l'identification fonctionne, juste un peu plus lentement.",
     "Vous pouvez retenter l'accélération graphique dans Réglages ▸ « Réinitialiser l'accélération GPU ».",
     "L'identification des espèces a rencontré un problème avec l'accélération graphique de cette machine et a basculé automatiquement sur le processeur (CPU). L'analyse continue, un peu plus lentement.",
     "Ce réglage est conservé pour les prochains lancements. Vous pouvez retenter l'accélération graphique dans Réglages ▸ « Réinitialiser l'accélération GPU »."},
    {"de", "Eingeschränkte Grafikleistung",
     "Die Grafikbeschleunigung dieses Computers konnte die Artbestimmung nicht zuverlässig ausführen. Quillo wechselt automatisch auf den Prozessor (CPU): Die Bestimmung funktioniert, nur etwas langsamer.",
     "Sie können die Grafikbeschleunigung unter Einstellungen ▸ „GPU-Beschleunigung zurücksetzen“ erneut versuchen.",
     "Bei der Artbestimmung ist ein Problem mit der Grafikbeschleunigung dieses Computers aufgetreten; Quillo ist automatisch auf den Prozessor (CPU) gewechselt. Die Analyse läuft weiter, etwas langsamer.",
     "Diese Einstellung bleibt für die nächsten Starts erhalten. Sie können die Grafikbeschleunigung unter Einstellungen ▸ „GPU-Beschleunigung zurücksetzen“ erneut versuchen."},
    {"es", "Rendimiento gráfico limitado",
     "La aceleración gráfica de este equipo no ha podido ejecutar la identificación de especies de forma fiable. Quillo pasa automáticamente al procesador (CPU): la identificación funciona, solo un poco más despacio.",
     "Puede volver a intentar la aceleración gráfica en Ajustes ▸ «Restablecer la aceleración GPU».",
     "La identificación de especies tuvo un problema con la aceleración gráfica de este equipo y pasó automáticamente al procesador (CPU). El análisis continúa, un poco más despacio.",
     "Este ajuste se conserva para los próximos inicios. Puede volver a intentar la aceleración gráfica en Ajustes ▸ «Restablecer la aceleración GPU»."},
    {"it", "Prestazioni grafiche limitate",
     "L'accelerazione grafica di questo computer non è riuscita a eseguire l'identificazione delle specie in modo affidabile. Quillo passa automaticamente al processore (CPU): l'identificazione funziona, solo un po' più lentamente.",
     "Può riprovare l'accelerazione grafica in Impostazioni ▸ «Reimposta l'accelerazione GPU».",
     "L'identificazione delle specie ha avuto un problema con l'accelerazione grafica di questo computer ed è passata automaticamente al processore (CPU). L'analisi continua, un po' più lentamente.",
     "Questa impostazione viene mantenuta per i prossimi avvii. Può riprovare l'accelerazione grafica in Impostazioni ▸ «Reimposta l'accelerazione GPU»."},
    {"ja", "グラフィック性能の制限",
     "このコンピューターのグラフィックアクセラレーションでは、種の識別を安定して実行できませんでした。Quillo は自動的にプロセッサー（CPU）に切り替えます。識別は動作しますが、少し遅くなります。",
     "設定 ▸「GPU アクセラレーションをリセット」でグラフィックアクセラレーションを再試行できます。",
     "種の識別でこのコンピューターのグラフィックアクセラレーションに問題が発生したため、自動的にプロセッサー（CPU）に切り替えました。解析は少し遅くなりますが続行します。",
     "この設定は次回以降の起動でも保持されます。設定 ▸「GPU アクセラレーションをリセット」でグラフィックアクセラレーションを再試行できます。"},
};

}  // namespace

#ifndef QUILLO_COPYRIGHT
// A build that defines these two macros overrides the fallbacks, which only keep the file
// compiling without them.
#define QUILLO_COPYRIGHT ""
#endif
#ifndef QUILLO_PUBLISHER
#define QUILLO_PUBLISHER ""
#endif

platform::AboutMetadata about_metadata() {
    platform::AboutMetadata about{std::string(kAppName), std::string(kAppVersion), QUILLO_COPYRIGHT, {}};
    // An empty publisher adds no entry, so the author list never holds a blank name.
    if (const std::string_view publisher = QUILLO_PUBLISHER; !publisher.empty())
        about.authors.emplace_back(publisher);
    return about;
}

// A row at or past kRows gives an empty view instead of reading beyond the table.
std::string_view row_name(std::size_t row) { return row < kRows ? kRowNames[row] : std::string_view(); }

// Accepts a raw tag as well as a code, because it normalises first. A new language needs an entry
// in kLangs, a label table, a branch here and a row in kGpu; without the branch its menu silently
// stays English.
const MenuLabels& labels(std::string_view tag) {
    const std::string_view code = normalize_lang(tag);
    if (code == "fr") return kFr;
    if (code == "de") return kDe;
    if (code == "es") return kEs;
    if (code == "it") return kIt;
    if (code == "ja") return kJa;
    return kEn;
}

// With "fr" and "gbif" the result is "Rouvrir la fiche dans GBIF"; with no source or an empty one
// it is "Rouvrir la fiche".
std::string get_info_again_text(std::string_view tag, const std::optional<std::string>& source) {
    const MenuLabels& l = labels(tag);
    if (!source || source->empty()) return std::string(l[GetInfoAgain]);
    // The keys are compared exactly, in lower case, so "GBIF" would also end up as Wikipedia. The
    // display names are the same in all languages.
    std::string_view name = "Wikipedia";
    if (*source == "gbif") name = "GBIF";
    else if (*source == "ebird") name = "eBird";
    else if (*source == "inaturalist") name = "iNaturalist";
    return replace_all(l[GetInfoAgainWithSource], "{source}", name);
}

// Builds a complete new bar from its arguments alone and does not read the stored state, so the
// caller chooses which language and source it shows.
std::expected<platform::MenuBar, std::string> build_menu(std::string_view tag, const std::optional<std::string>& source) {
    const MenuLabels& l = labels(tag);
    platform::MenuBar bar;
    // Only the About, Hide and Quit labels contain "{app}", so only they pass through with_app.
    // Another label given that placeholder would show it literally unless it is wrapped too.
    bar.submenus.push_back(submenu(kAppName, {
        about_item(with_app(l[About])),
        item("open_settings", l[Settings], "CmdOrCtrl+,"),
        item("check_updates", l[CheckForUpdates]),
        separator(),
        predefined("services", std::string(l[Services])),
        separator(),
        predefined("hide", with_app(l[Hide])),
        predefined("hide_others", std::string(l[HideOthers])),
        predefined("show_all", std::string(l[ShowAll])),
        separator(),
        predefined("quit", with_app(l[Quit])),
    }));
    bar.submenus.push_back(submenu(l[File], {predefined("close_window", std::string(l[CloseWindow]))}));
    // Cut, copy and paste are predefined roles, while undo, redo, select all and deselect all are
    // plain items with their own ids and shortcuts, so choosing one of those is reported as an id
    // that the application has to handle.
    bar.submenus.push_back(submenu(l[Edit], {
        item("undo_app", l[Undo], "CmdOrCtrl+Z"),
        item("redo_app", l[Redo], "CmdOrCtrl+Shift+Z"),
        separator(),
        predefined("cut", std::string(l[Cut])),
        predefined("copy", std::string(l[Copy])),
        predefined("paste", std::string(l[Paste])),
        item("select_all_grid", l[SelectAll], "CmdOrCtrl+A"),
        item("deselect_all_grid", l[DeselectAll], "CmdOrCtrl+Shift+A"),
    }));
    // The endings of the "ref_src_" ids are the source keys that get_info_again_text knows, with
    // "wikipedia" falling to its default. A source added to this submenu needs a branch there, or
    // the label above it would say Wikipedia.
    bar.submenus.push_back(submenu(l[View], {
        predefined("fullscreen", std::string(l[EnterFullScreen])),
        separator(),
        item("text_bigger", l[MakeTextBigger], "CmdOrCtrl+="),
        item("text_smaller", l[MakeTextSmaller], "CmdOrCtrl+-"),
        item("text_normal", l[MakeTextNormalSize], "CmdOrCtrl+0"),
        separator(),
        item("ref_again", get_info_again_text(tag, source), "CmdOrCtrl+I"),
        submenu(l[GetInfo], {
            item("ref_src_wikipedia", "Wikipedia"),
            item("ref_src_inaturalist", "iNaturalist"),
            item("ref_src_ebird", "eBird"),
            item("ref_src_gbif", "GBIF"),
        }),
    }));
    // Close Window appears here and in the File menu with the same role and the same label row, so
    // both always read alike.
    bar.submenus.push_back(submenu(l[Window], {
        item("taxonomy_explorer", l[TaxonomyExplorer]),
        item("thesaurus_manager", l[ThesaurusManager]),
        separator(),
        predefined("minimize", std::string(l[Minimize])),
        predefined("zoom", std::string(l[Zoom])),
        separator(),
        predefined("close_window", std::string(l[CloseWindow])),
    }, "window"));
    bar.submenus.push_back(submenu(l[Help], {
        item("whats_new", l[WhatsNew]),
        item("documentation", l[Documentation]),
        item("terms", l[TermsOfService]),
    }, "help"));
    return bar;
}

// Stores the language before building, so the new code is kept even when the menu cannot be built
// or set.
void set_menu_language(platform::DesktopWindows& app, std::string_view lang) {
    const bool changed = remember_lang(lang);
    // The has_menu test matters at start: the state already holds "en", so a first report of "en"
    // changes nothing, yet the first menu must still be installed.
    if (!changed && app.has_menu()) return;
    // Reads the normalised code back, so "fr-CA" is built and logged as "fr".
    const std::string_view code = current_lang();
    auto menu = build_menu(code, current_ref_source());
    if (!menu) {
        quillo_core::applog::write_stderr(fmt::format("[quillo] set_menu_language({}): build failed: {}\n", code, menu.error()));
        return;
    }
    // Here a value in the result means failure and holds the message; an empty result is success.
    if (auto failed = app.set_menu(std::move(*menu)))
        quillo_core::applog::write_stderr(fmt::format("[quillo] set_menu_language({}): {}\n", code, *failed));
}

// Returns the text only and leaves showing it to the caller. The tag is normalised here, so a raw
// system tag works as well as a stored code.
std::pair<std::string, std::string> gpu_notice(std::string_view tag, bool switched) {
    const std::string_view code = normalize_lang(tag);
    const GpuTexts* t = &kGpu[0];
    for (const auto& g : kGpu)
        if (g.code == code) t = &g;
    // The blank line keeps the explanation and the advice on retrying as two paragraphs.
    const std::string body = switched ? fmt::format("{}\n\n{}", t->switched_1, t->switched_2)
                                      : fmt::format("{}\n\n{}", t->calm_1, t->calm_2);
    return {std::string(t->title), body};
}

void register_menu_commands(platform::WindowCommands& commands, std::shared_ptr<platform::DesktopWindows> app) {
    // The handler holds its own shared pointer, so the windows object lives at least as long as
    // the handler does. With a null pointer the arguments are not looked at and the reply is still
    // null. Otherwise "lang" must be present and a string, since the JSON library throws if it is
    // not.
    commands.add_sync("set_menu_language", [app](const nlohmann::json& args) -> platform::WindowCommandResult {
        if (app) set_menu_language(*app, args.at("lang").get<std::string>());
        return nlohmann::json(nullptr);
    });
}

}  // namespace quillo_tauri::shell::app_menu
