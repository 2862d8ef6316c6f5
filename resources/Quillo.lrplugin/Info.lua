-- What Lightroom Classic reads to list the plug-in in its Plug-in Manager.
return {
    LrSdkVersion = 10.0,
    LrToolkitIdentifier = "app.quillo.lightroom",
    LrPluginName = "Quillo",
    LrInitPlugin = "PluginInit.lua",
}
