// The engine's general settings: thirteen rows in a fixed order, each over its own field.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Settings

Flickable {
    id: page
    objectName: "generalSettingPage"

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
        HostsRow { width: rows.width }
        Ipv6Item { width: rows.width }
        AllowLanItem { width: rows.width }
        UnifiedDelayItem { width: rows.width }
        FindProcessItem { width: rows.width }
        TcpConcurrentItem { width: rows.width }
        GeoLowMemoryItem { width: rows.width }
        ExternalControllerItem { width: rows.width }
    }
}
