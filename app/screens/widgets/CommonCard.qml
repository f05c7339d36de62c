// The app's card: a filled rounded button. With a header (infoLabel/infoIcon) it is a column
// of an InfoHeader and the content; a card without pressAction does not react to taps. While
// selected, selectWidget is laid over the whole content. `animated` grows and fades it in once.
import QtQuick
import Veyra.Widgets
import QtQuick.Templates as T

T.Control {
    id: card
    default property alias content: slot.data
    property string infoLabel
    property string infoIcon
    property var pressAction: null        // function () {}; none: the card ignores taps
    property bool selected: false
    property Component selectWidget: null
    property real radius: 12
    property var backgroundColor: undefined   // overrides the state's background
    property var borderColor: undefined       // overrides the state's border
    property bool animated: false
    // The scheme the card draws with (ColorSchemeTile gives its own).
    property color primaryColor: Theme.primary
    property color onSurfaceColor: Theme.onSurface
    property color secondaryContainerColor: Theme.secondaryContainer
    property color surfaceContainerColor: Theme.surfaceContainer

    readonly property bool hasInfo: infoLabel !== "" || infoIcon !== ""
    readonly property bool pressable: pressAction !== null
    readonly property bool pressed: tap.pressed
    readonly property bool active: pressable && (tap.containsMouse || tap.pressed || activeFocus)
    readonly property color shownBorder: borderColor !== undefined ? borderColor
        : CardStyle.border(selected, active, primaryColor, onSurfaceColor)
    readonly property color shownBackground: backgroundColor !== undefined ? backgroundColor
        : CardStyle.background(selected, secondaryContainerColor, surfaceContainerColor)

    signal clicked()
    hoverEnabled: pressable
    focusPolicy: pressable ? Qt.StrongFocus : Qt.NoFocus
    padding: 0
    // The first content item's implicit size where it sits (not its laid-out size, which
    // follows the card's).
    readonly property Item child: slot.children.length > 0 ? slot.children[0] : null
    implicitWidth: Math.max(header.visible ? header.implicitWidth : 0,
                            child ? child.x + child.implicitWidth : 0)
    implicitHeight: (header.visible ? header.implicitHeight : 0)
                    + (child ? child.y + child.implicitHeight : 0)
    Accessible.role: pressable ? Accessible.Button : Accessible.Grouping
    Accessible.name: infoLabel
    Accessible.checkable: pressable
    Accessible.checked: selected
    Accessible.onPressAction: card.press()
    Keys.onSpacePressed: card.press()
    Keys.onReturnPressed: card.press()

    function press() {
        if (!pressable) return
        clicked()
        pressAction()
    }

    property real appear: animated ? 0 : 1
    NumberAnimation on appear {
        running: card.animated
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
    opacity: Motion.appearOpacity(appear)
    scale: Motion.appearScale(appear)

    background: Rectangle {
        radius: card.radius
        color: card.shownBackground
        border.width: 1
        border.color: card.shownBorder
        antialiasing: true
        Rectangle {
            anchors.fill: parent
            radius: card.radius
            color: card.onSurfaceColor
            opacity: card.pressed ? 0.10 : card.active ? 0.08 : 0
            antialiasing: true
        }
        MouseArea {
            id: tap
            anchors.fill: parent
            enabled: card.pressable
            hoverEnabled: card.pressable
            cursorShape: card.pressable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: card.press()
        }
    }

    contentItem: Item {
        clip: true
        InfoHeader {
            id: header
            visible: card.hasInfo
            label: card.infoLabel
            icon: card.infoIcon
            bottomPadding: 0
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
        }
        Item {
            id: slot
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: header.visible ? header.bottom : parent.top
            anchors.bottom: parent.bottom
        }
        Loader {
            anchors.fill: parent
            active: card.selected && card.selectWidget !== null
            sourceComponent: card.selectWidget
        }
    }
}
