// Makes room for the app's own title bar when the window's is hidden: a 28 px band with the
// window header over it, the content below; otherwise the content alone.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: frame
    property bool hideTitleBar: AppRoot.hideTitleBar
    readonly property int bandHeight: AppRoot.titleBarHeight
    default property alias content: body.data
    readonly property Item contentItem: body

    Item {
        id: body
        objectName: "windowContent"
        x: 0
        y: frame.hideTitleBar ? frame.bandHeight : 0
        width: frame.width
        height: frame.height - y
    }
    Loader {
        objectName: "windowHeader"
        active: frame.hideTitleBar
        width: frame.width
        height: frame.bandHeight
        sourceComponent: WindowHeader {}
    }
}
