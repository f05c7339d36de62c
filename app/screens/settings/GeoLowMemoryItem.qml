import QtQuick
import Veyra.Widgets
import Veyra.Settings

GeneralSwitchItem {
    objectName: "geoLowMemoryItem"
    row: 5
    value: rows.geoLowMemory
    title: Texts.geodataLoader
    subtitle: Texts.geodataLoaderDesc
}
