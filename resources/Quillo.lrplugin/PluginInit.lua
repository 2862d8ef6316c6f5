-- Quillo's Lightroom Classic plug-in: start-up of the plug-in inside
-- Lightroom Classic. The program reads PLUGIN_VERSION below to tell the
-- interface whether the installed copy is current.
PLUGIN_VERSION = "1.0.0"

return {
    version = PLUGIN_VERSION,
}
