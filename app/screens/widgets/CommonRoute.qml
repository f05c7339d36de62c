// The App's page route: the page on a navigator (PageStack) with the edge shadow that the
// page transition fades in. close(result) pops it; finished(result) reports the result
// (undefined when it was popped any other way).
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

Item {
    id: route

    property Component page
    property var pageProperties: ({})
    readonly property bool isAppRoute: true
    readonly property bool canPop: StackView.index > 0
    property real shadowProgress: 0
    property var result: undefined
    signal finished(var result)

    function close(value) {
        result = value
        if (StackView.view && StackView.view.currentItem === route)
            StackView.view.pop()
    }

    StackView.onRemoved: {
        finished(result)
        destroy()
    }

    Rectangle {
        objectName: "pageShadow"
        x: -16
        width: 16
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        opacity: route.shadowProgress
        visible: opacity > 0
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "transparent" }
            GradientStop {
                position: 1
                color: Qt.rgba(Theme.inverseSurface.r, Theme.inverseSurface.g,
                               Theme.inverseSurface.b, MotionCurves.pageShadowAlpha)
            }
        }
    }
    Rectangle {
        anchors.fill: parent
        color: Theme.surface
    }
    Loader {
        id: pageLoader
        objectName: "routePage"
        anchors.fill: parent
        focus: true
        sourceComponent: route.page
        onLoaded: {
            for (const key in route.pageProperties)
                item[key] = route.pageProperties[key]
        }
    }
}
