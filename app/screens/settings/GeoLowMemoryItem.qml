import QtQuick
import Veyra.Widgets

GeneralSwitchItem {
    objectName: "geoLowMemoryItem"
    row: 5
    value: rows.geoLowMemory
    title: Texts.geodataLoader
    subtitle: Texts.geodataLoaderDesc
}
