// The home frame: the pages beside the rail or above the bottom bar.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    color: Theme.surface
    readonly property bool mobile: AppRoot.viewMode === "mobile"
    HomeNavigation {
        id: navigation
        objectName: "homeNavigation"
        x: 0
        y: parent.mobile ? parent.height - height : 0
        width: parent.mobile ? parent.width : implicitWidth
        height: parent.mobile ? implicitHeight : parent.height
    }
    HomePages {
        objectName: "homePages"
        x: parent.mobile ? 0 : navigation.width
        y: 0
        width: parent.width - x
        height: parent.mobile ? parent.height - navigation.height : parent.height
    }
}
