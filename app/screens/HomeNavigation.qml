// The home navigation: a bottom bar with labels on mobile widths, else a rail in the surface
// container colour with labels by showLabel and the label switch below. After each layout it
// reports its size for the message offset.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets
import Veyra.Screens

Item {
    id: nav
    property var items: AppRoot.items
    property int currentIndex: AppRoot.currentIndex
    readonly property bool mobile: AppRoot.viewMode === "mobile"
    readonly property int barHeight: 80
    readonly property int railWidth: 80

    implicitWidth: mobile ? 0 : railWidth
    implicitHeight: mobile ? barHeight : 0
    onWidthChanged: report()
    onHeightChanged: report()
    onMobileChanged: report()
    function report() { AppRoot.navigationLaidOut(mobile, width, height) }

    component Destination: Item {
        id: dest
        required property var modelData
        required property int index
        property bool vertical: true
        property bool labelled: true
        readonly property bool selected: index === nav.currentIndex
        Accessible.role: Accessible.PageTab
        Accessible.name: Texts[modelData.label] || modelData.label
        Accessible.onPressAction: AppRoot.toPage(index)
        objectName: "destination_" + modelData.label

        Rectangle {
            id: pill
            width: 56
            height: 32
            radius: 16
            anchors.horizontalCenter: parent.horizontalCenter
            y: dest.labelled ? (parent.height - 32 - 20) / 2 : (parent.height - 32) / 2
            color: dest.selected ? Theme.secondaryContainer : "transparent"
            RootIcon {
                anchors.centerIn: parent
                codePoint: dest.modelData.icon
                color: dest.selected ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
            }
        }
        Text {
            visible: dest.labelled
            anchors.top: pill.bottom
            anchors.topMargin: 4
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 4
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: Texts[dest.modelData.label] || dest.modelData.label
            font: Theme.labelMedium
            color: dest.selected ? Theme.onSurface : Theme.onSurfaceVariant
        }
        TapHandler { onTapped: AppRoot.toPage(dest.index) }
    }

    Rectangle {
        id: bar
        objectName: "bottomBar"
        visible: nav.mobile
        anchors.fill: parent
        color: Theme.surfaceContainer
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: nav.mobile ? nav.items : []
                delegate: Destination {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }
            }
        }
    }

    Rectangle {
        id: rail
        objectName: "navigationRail"
        visible: !nav.mobile
        anchors.fill: parent
        color: Theme.surfaceContainer
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Column {
                spacing: 12
                Repeater {
                    model: nav.mobile ? [] : nav.items
                    delegate: Destination {
                        width: nav.railWidth
                        height: AppRoot.showLabel ? 56 : 40
                        labelled: AppRoot.showLabel
                    }
                }
            }
            Item { width: 1; height: 16 }
            Item {
                objectName: "labelSwitch"
                width: nav.railWidth
                height: 40
                Accessible.role: Accessible.Button
                Accessible.name: "showLabel"
                Accessible.onPressAction: AppRoot.toggleShowLabel()
                RootIcon {
                    anchors.centerIn: parent
                    codePoint: 0xE3DC
                }
                TapHandler { onTapped: AppRoot.toggleShowLabel() }
            }
            Item { width: 1; height: 16 }
        }
    }
}
