// A close button in a 56 x 56 box that closes the nearest route (sheet or page) with no value.
import QtQuick
import Veyra.Widgets

Item {
    id: box
    implicitWidth: 56
    implicitHeight: 56
    FrameIconButton {
        objectName: "routeCloseButton"
        anchors.centerIn: parent
        glyph: Icons.glyph(0xE16A)
        iconColor: Theme.onSurface
        accessibleName: "Close"
        onClicked: {
            const route = PageFrame.nearestWith(box, "isAppRoute")
            if (route)
                route.close(undefined)
        }
    }
}
