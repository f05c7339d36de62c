// The engine's general settings: thirteen rows in a fixed order, each over its own field. The
// Hosts row is given by `hostsRow`.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings

Flickable {
    id: page
    objectName: "generalSettingPage"
    property Component hostsRow: null

    contentHeight: rows.implicitHeight
    clip: true
    ScrollBar.vertical: CommonScrollBar {}

    Column {
        id: rows
        width: page.width
        LogLevelItem { width: rows.width }
        UaItem { width: rows.width }
        KeepAliveItem { width: rows.width }
        TestUrlItem { width: rows.width }
        ProxyPortItem { width: rows.width }
        Loader {
            width: rows.width
            active: page.hostsRow !== null
            visible: active
            sourceComponent: page.hostsRow
        }
        Ipv6Item { width: rows.width }
        AllowLanItem { width: rows.width }
        UnifiedDelayItem { width: rows.width }
        FindProcessItem { width: rows.width }
        TcpConcurrentItem { width: rows.width }
        GeoLowMemoryItem { width: rows.width }
        ExternalControllerItem { width: rows.width }
    }
}
