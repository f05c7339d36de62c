// A group's header card in the list style: icon, name, kind and choice; while unfolded the
// locate and test buttons; the fold arrow. A tap anywhere toggles unfold.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: header
    required property ProxiesListModel list
    required property string groupName
    property bool unfolded: false
    property bool fadeIn: true
    property var tapAction: (name) => list.toggleUnfold(name)
    property var locateAction: (name) => {}
    property var testAction: (name, done) => list.testGroup(name, done)
    // This header's group test is running: further presses are ignored.
    property bool testing: false
    property int tests: 0
    readonly property string subtitle: { list.revision; return list.subtitle(groupName) }
    readonly property string iconSource: { list.revision; list.iconStyle; return list.iconSource(groupName) }

    objectName: "proxyGroupHeader_" + groupName
    radius: 14
    animated: fadeIn
    backgroundColor: Theme.surfaceContainerHigh
    borderColor: "transparent"
    selected: false
    pressAction: () => header.tapAction(header.groupName)
    infoLabel: ""
    Accessible.name: groupName

    function test() {
        if (testing)
            return
        testing = true
        tests++
        testAction(groupName, () => header.testing = false)
    }

    RowLayout {
        x: 16
        y: 12
        width: header.width - 32
        height: header.height - 24
        spacing: 0

        Rectangle {
            objectName: "groupIconBox"
            visible: header.list.iconStyle === "standard"
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            Layout.rightMargin: 16
            radius: 12
            color: Theme.secondaryContainer
            UrlIcon {
                anchors.centerIn: parent
                size: 32
                url: header.iconSource
            }
        }
        UrlIcon {
            objectName: "groupIconOnly"
            visible: header.list.iconStyle === "icon"
            Layout.rightMargin: 16
            size: 42
            url: header.iconSource
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 4
            Text {
                objectName: "groupName"
                Layout.fillWidth: true
                text: header.groupName
                font: Theme.titleMedium
                color: Theme.onSurface
                elide: Text.ElideRight
            }
            Text {
                objectName: "groupSubtitle"
                Layout.fillWidth: true
                text: header.subtitle
                font: Theme.labelMedium
                color: Theme.onSurfaceVariant
                opacity: 0.8
                elide: Text.ElideRight
            }
        }
        FrameIconButton {
            objectName: "locateButton"
            visible: header.unfolded
            size: 40
            glyph: Icons.glyph(0xE3AB)
            accessibleName: "locate"
            onClicked: header.locateAction(header.groupName)
        }
        FrameIconButton {
            objectName: "groupTestButton"
            visible: header.unfolded
            size: 40
            glyph: Icons.glyph(0xE424)
            accessibleName: "test"
            enabled: !header.testing
            onClicked: header.test()
        }
        Item { visible: header.unfolded; Layout.preferredWidth: 4 }
        FrameIconButton {
            id: arrow
            objectName: "foldArrow"
            size: 40
            glyph: Icons.glyph(0xE246)
            accessibleName: header.unfolded ? "fold" : "unfold"
            iconColor: Theme.onSecondaryContainer
            onClicked: header.tapAction(header.groupName)
            background: Rectangle {
                radius: width / 2
                color: Theme.secondaryContainer
            }
            property real turn: header.unfolded ? 180 : 0
            rotation: turn
            Behavior on turn { NumberAnimation { duration: 200; easing.type: Easing.InOutCubic } }
        }
    }
}
